#pragma once
// The ACPI tables of a hardware-reduced system with a GICv3, the generic timer, a PL011 console
// and an optional PCIe host bridge: RSDP, XSDT, FADT, MADT, GTDT, SPCR, MCFG and the DSDT.
// Every builder is a pure function of its inputs and returns a finished table (checksum set);
// multi-byte integers are little-endian.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vmm/machine/FirmwareTypes.h"
#include "vmm/machine/VirtMap.h"

namespace davoz::ACPIBuilder {

using Bytes = std::vector<uint8_t>;

// "DAVOZ " ends in a space: OEM IDs are six bytes, unterminated.
inline constexpr std::string_view oemID = "DAVOZ ";
inline constexpr std::string_view oemTableID = "RODIZUVI";
inline constexpr std::string_view creatorID = "VIVO";

struct PCIInfo {
  uint64_t ecamBase = 0;
  int busCount = 0;  // bus 0 to busCount - 1
  uint32_t mmioBase = 0;
  uint32_t mmioSize = 0;
  uint32_t intxFirstSPI = 0;  // INTA..INTD are this SPI + 0..3
  std::optional<MemoryWindow> mmio64;

  PCIInfo() = default;
  PCIInfo(uint64_t ecamBase, int busCount, uint32_t mmioBase, uint32_t mmioSize,
          uint32_t intxFirstSPI, std::optional<MemoryWindow> mmio64)
      : ecamBase(ecamBase), busCount(busCount), mmioBase(mmioBase), mmioSize(mmioSize),
        intxFirstSPI(intxFirstSPI), mmio64(mmio64) {}
  bool operator==(const PCIInfo&) const = default;
};

// A PCI display at device number `slot` whose EDID the DSDT publishes through _DDC.
struct DisplayEDID {
  int slot = 0;
  Bytes edid;
  bool operator==(const DisplayEDID&) const = default;
};

// The GIC MSI frame and the SPI range it raises.
struct GICMSIFrame {
  uint64_t base = 0;
  uint16_t spiBase = 0;
  uint16_t spiCount = 0;
  bool operator==(const GICMSIFrame&) const = default;
};

struct Config {
  int cpuCount = 1;
  uint64_t gicDistBase = 0;
  uint64_t gicRedistBase = 0;
  uint32_t gicRedistSize = 0;
  uint64_t uartBase = 0;
  uint32_t uartSPI = 0;
  std::vector<MMIOTransport> virtioDevices;
  uint32_t virtioMMIOSize = static_cast<uint32_t>(VirtMap::virtioStride);
  std::optional<PCIInfo> pci;
  std::optional<MMIOTransport> powerButton;
  std::optional<DisplayEDID> displayEDID;
  std::optional<GICMSIFrame> gicMSIFrame;
  // The timers' interrupt IDs (GSIVs).
  uint32_t timerSecure = VirtMap::PPI::intid(VirtMap::PPI::secureTimer);
  uint32_t timerNonSecure = VirtMap::PPI::intid(VirtMap::PPI::nonSecureTimer);
  uint32_t timerVirtual = VirtMap::PPI::intid(VirtMap::PPI::virtualTimer);
  uint32_t timerHyp = VirtMap::PPI::intid(VirtMap::PPI::hypTimer);
  uint32_t timerVirtualEL2 = VirtMap::PPI::intid(VirtMap::PPI::virtualEL2Timer);

  // Without a redistributor size, each vCPU gets one 0x20000 frame.
  Config(int cpuCount, std::vector<MMIOTransport> virtioDevices, uint64_t gicDistBase,
         uint64_t gicRedistBase, std::optional<uint32_t> gicRedistSize, uint64_t uartBase,
         uint32_t uartSPI);
  bool operator==(const Config&) const = default;
};

// The 36-byte common header; the checksum byte stays 0.
Bytes tableHeader(std::string_view signature, uint32_t length, uint8_t revision);
// Sets byte 9 so that the whole table sums to zero modulo 256.
Bytes checksummed(Bytes table);

Bytes madt(const Config& config);
Bytes gtdt(const Config& config);
Bytes spcr(const Config& config);
Bytes fadt(uint64_t dsdtAddress);
Bytes mcfg(const PCIInfo& pci);
// The root pointer, both checksums set.
Bytes rsdp(uint64_t xsdtAddress);
// Header "XSDT" revision 1 then one 64-bit entry per table; checksum not set.
Bytes xsdt(std::span<const uint64_t> entries);

Bytes dsdt(const Config& config);
Bytes displayDevice(int slot, std::span<const uint8_t> edid);
// The interrupt links, then the host bridge holding the device that reserves its ECAM window
// and then `children`.
Bytes pciDevices(const PCIInfo& pci, std::span<const uint8_t> children);
Bytes powerButtonDevices(uint64_t base, uint32_t spi);

// The tables laid out at a fixed guest-physical address with final addresses: byte 0 of blob
// belongs at `at`; rsdp is the address of the root pointer. For a caller that copies one blob
// into guest memory itself; the boot paths publish the loader files instead, so only tests call
// it now.
struct Layout {
  Bytes blob;
  uint64_t rsdp = 0;
  bool operator==(const Layout&) const = default;
};
Layout build(uint64_t at, const Config& config);

}  // namespace davoz::ACPIBuilder
