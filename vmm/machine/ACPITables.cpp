// The fixed-format tables: header, checksum, MADT, GTDT, SPCR, FADT, MCFG, RSDP and XSDT.
#include "vmm/machine/ACPIBuilder.h"

#include <algorithm>

namespace davoz::ACPIBuilder {

namespace {

void putLE(Bytes& out, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void storeLE(Bytes& out, size_t offset, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

void putText(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

uint8_t sum(std::span<const uint8_t> bytes) {
  uint8_t s = 0;
  for (uint8_t b : bytes) s = static_cast<uint8_t>(s + b);
  return s;
}

// Writes the final length at offset 4, then the checksum.
Bytes finished(Bytes table) {
  storeLE(table, 4, table.size(), 4);
  return checksummed(std::move(table));
}

}  // namespace

Config::Config(int cpuCount, std::vector<MMIOTransport> virtioDevices, uint64_t gicDistBase,
               uint64_t gicRedistBase, std::optional<uint32_t> gicRedistSize, uint64_t uartBase,
               uint32_t uartSPI)
    : cpuCount(cpuCount),
      gicDistBase(gicDistBase),
      gicRedistBase(gicRedistBase),
      gicRedistSize(gicRedistSize ? *gicRedistSize : static_cast<uint32_t>(cpuCount) * 0x20000u),
      uartBase(uartBase),
      uartSPI(uartSPI),
      virtioDevices(std::move(virtioDevices)) {}

Bytes tableHeader(std::string_view signature, uint32_t length, uint8_t revision) {
  Bytes out;
  out.reserve(36);
  putText(out, signature.substr(0, 4));
  out.resize(4, ' ');
  putLE(out, length, 4);
  out.push_back(revision);
  out.push_back(0);  // checksum
  putText(out, oemID);
  putText(out, oemTableID);
  putLE(out, 1, 4);  // OEM revision
  putText(out, creatorID);
  putLE(out, 1, 4);  // creator revision
  return out;
}

Bytes checksummed(Bytes table) {
  table[9] = 0;
  table[9] = static_cast<uint8_t>(-sum(table));
  return table;
}

Bytes madt(const Config& config) {
  Bytes t = tableHeader("APIC", 0, 5);
  putLE(t, 0, 4);  // local interrupt controller address
  putLE(t, 0, 4);  // flags
  for (int i = 0; i < config.cpuCount; ++i) {
    const uint32_t index = static_cast<uint32_t>(i);
    t.push_back(0x0B);  // GICC
    t.push_back(80);
    putLE(t, 0, 2);
    putLE(t, index, 4);  // CPU interface number
    putLE(t, index, 4);  // processor UID, the _UID of processor device i
    putLE(t, 1, 4);      // enabled
    putLE(t, 0, 4);      // parking protocol version
    putLE(t, 0, 4);      // performance interrupt
    putLE(t, 0, 8);      // parked address
    putLE(t, 0, 8);      // physical base
    putLE(t, 0, 8);      // GICV
    putLE(t, 0, 8);      // GICH
    putLE(t, 0, 4);      // VGIC maintenance interrupt
    putLE(t, 0, 8);      // GICR base: found through the GICR structure
    putLE(t, index, 8);  // MPIDR
    t.push_back(0);      // power efficiency class
    t.push_back(0);
    putLE(t, 0, 2);  // SPE overflow interrupt
  }
  t.push_back(0x0C);  // GICD
  t.push_back(24);
  putLE(t, 0, 2);
  putLE(t, 0, 4);  // GIC ID
  putLE(t, config.gicDistBase, 8);
  putLE(t, 0, 4);  // system vector base
  t.push_back(3);  // GICv3
  putLE(t, 0, 3);
  t.push_back(0x0E);  // GICR
  t.push_back(16);
  putLE(t, 0, 2);
  putLE(t, config.gicRedistBase, 8);
  putLE(t, config.gicRedistSize, 4);
  if (config.gicMSIFrame) {
    const auto& frame = *config.gicMSIFrame;
    t.push_back(0x0D);  // GIC MSI frame
    t.push_back(24);
    putLE(t, 0, 2);
    putLE(t, 0, 4);  // frame ID
    putLE(t, frame.base, 8);
    putLE(t, 1, 4);  // the SPI count and base below override the frame's own registers
    putLE(t, frame.spiCount, 2);
    putLE(t, frame.spiBase, 2);
  }
  return finished(std::move(t));
}

Bytes gtdt(const Config& config) {
  // Level-triggered, active high, always-on capable.
  constexpr uint32_t flags = 4;
  Bytes t = tableHeader("GTDT", 104, 3);
  putLE(t, ~uint64_t{0}, 8);  // CntControlBase: none
  putLE(t, 0, 4);
  for (uint32_t gsiv : {config.timerSecure, config.timerNonSecure, config.timerVirtual,
                        config.timerHyp}) {
    putLE(t, gsiv, 4);
    putLE(t, flags, 4);
  }
  putLE(t, ~uint64_t{0}, 8);  // CntReadBase: none
  putLE(t, 0, 4);             // platform timer count
  putLE(t, 0, 4);             // platform timer offset
  putLE(t, config.timerVirtualEL2, 4);
  putLE(t, flags, 4);
  return checksummed(std::move(t));
}

Bytes spcr(const Config& config) {
  Bytes t = tableHeader("SPCR", 80, 2);
  t.push_back(3);  // Arm PL011
  putLE(t, 0, 3);
  // Generic address: system memory, 32 bits wide, 32-bit accesses.
  t.push_back(0);
  t.push_back(32);
  t.push_back(0);
  t.push_back(3);
  putLE(t, config.uartBase, 8);
  t.push_back(8);  // Arm GIC
  t.push_back(0);  // IRQ
  putLE(t, config.uartSPI + 32, 4);
  t.push_back(7);  // 115200 bit/s
  t.push_back(0);  // parity
  t.push_back(1);  // stop bits
  t.push_back(0);  // flow control
  t.push_back(0);  // terminal type
  t.push_back(0);  // language
  putLE(t, 0xFFFF, 2);  // PCI device ID: not a PCI device
  putLE(t, 0xFFFF, 2);  // PCI vendor ID
  t.push_back(0);       // bus
  t.push_back(0);       // device
  t.push_back(0);       // function
  putLE(t, 0, 4);       // PCI flags
  t.push_back(0);       // segment
  putLE(t, 0, 4);
  return checksummed(std::move(t));
}

Bytes fadt(uint64_t dsdtAddress) {
  Bytes t = tableHeader("FACP", 276, 6);
  t.resize(276, 0);
  if (dsdtAddress < (uint64_t{1} << 32)) storeLE(t, 40, dsdtAddress, 4);
  t[45] = 0;                        // preferred PM profile: unspecified
  storeLE(t, 112, 0x00100000, 4);   // HW_REDUCED_ACPI
  storeLE(t, 129, 0x0003, 2);       // PSCI compliant, PSCI through HVC
  t[131] = 5;                       // minor version
  storeLE(t, 140, dsdtAddress, 8);  // X_DSDT
  const std::string_view vendor = "DAVOZ";
  std::copy(vendor.begin(), vendor.end(), t.begin() + 268);
  return checksummed(std::move(t));
}

Bytes mcfg(const PCIInfo& pci) {
  Bytes t = tableHeader("MCFG", 60, 1);
  putLE(t, 0, 8);
  putLE(t, pci.ecamBase, 8);
  putLE(t, 0, 2);  // segment group
  t.push_back(0);  // start bus
  t.push_back(static_cast<uint8_t>(pci.busCount - 1));
  putLE(t, 0, 4);
  return checksummed(std::move(t));
}

Bytes rsdp(uint64_t xsdtAddress) {
  Bytes t;
  putText(t, "RSD PTR ");
  t.push_back(0);  // checksum of bytes 0..19
  putText(t, oemID);
  t.push_back(2);   // revision
  putLE(t, 0, 4);   // no RSDT
  putLE(t, 36, 4);  // length
  putLE(t, xsdtAddress, 8);
  t.push_back(0);  // extended checksum
  putLE(t, 0, 3);
  t[8] = static_cast<uint8_t>(-sum(std::span(t).first(20)));
  t[32] = static_cast<uint8_t>(-sum(t));
  return t;
}

Bytes xsdt(std::span<const uint64_t> entries) {
  Bytes t = tableHeader("XSDT", static_cast<uint32_t>(36 + 8 * entries.size()), 1);
  for (uint64_t e : entries) putLE(t, e, 8);
  return t;
}

}  // namespace davoz::ACPIBuilder
