// The DSDT: processors, console, virtio-mmio transports, the PCIe host bridge with its legacy
// interrupt links, the reservation of its configuration space and its display output, and the
// generic event device of the power button.
#include <cstdio>
#include <string>

#include "vmm/machine/ACPIBuilder.h"
#include "vmm/machine/AMLEncoder.h"

namespace davoz::ACPIBuilder {

namespace {

using AML::append;

std::string indexedName(char prefix, size_t index) {
  char text[24];  // room for any index, though the names in use have three digits
  std::snprintf(text, sizeof text, "%c%03zX", prefix, index);
  return text;
}

Bytes hid(std::string_view id) { return AML::name("_HID", AML::string(id)); }
Bytes uid(uint64_t value) { return AML::name("_UID", AML::integer(value)); }

}  // namespace

Bytes dsdt(const Config& config) {
  Bytes body;
  for (int i = 0; i < config.cpuCount; ++i) {
    append(body, AML::device(indexedName('C', static_cast<size_t>(i)),
                             AML::concat({hid("ACPI0007"), uid(static_cast<uint64_t>(i))})));
  }
  const Bytes consoleCRS =
      AML::concat({AML::memory32Fixed(static_cast<uint32_t>(config.uartBase), 0x1000),
                   AML::interrupt(config.uartSPI + 32, false)});
  append(body, AML::device("COM0", AML::concat({hid("ARMH0011"), uid(0),
                                                AML::nameResources("_CRS", consoleCRS)})));
  for (size_t i = 0; i < config.virtioDevices.size(); ++i) {
    const auto& v = config.virtioDevices[i];
    const Bytes crs = AML::concat({AML::memory32Fixed(static_cast<uint32_t>(v.base),
                                                      config.virtioMMIOSize),
                                   AML::interrupt(v.spi + 32, true)});
    append(body, AML::device(indexedName('V', i),
                             AML::concat({hid("LNRO0005"), uid(i),
                                          AML::nameResources("_CRS", crs)})));
  }
  if (config.pci) {
    Bytes children;
    if (config.displayEDID) {
      children = displayDevice(config.displayEDID->slot, config.displayEDID->edid);
    }
    append(body, pciDevices(*config.pci, children));
  }
  if (config.powerButton) {
    append(body, powerButtonDevices(config.powerButton->base, config.powerButton->spi));
  }
  Bytes t = tableHeader("DSDT", 0, 2);
  append(t, AML::scope("\\_SB_", body));
  const uint64_t length = t.size();
  for (int i = 0; i < 4; ++i) t[4 + i] = static_cast<uint8_t>(length >> (8 * i));
  return checksummed(std::move(t));
}

Bytes pciDevices(const PCIInfo& pci, std::span<const uint8_t> children) {
  Bytes out;
  for (uint32_t n = 0; n < 4; ++n) {
    const Bytes irq = AML::interrupt(pci.intxFirstSPI + n + 32, false);
    append(out, AML::device("GSI" + std::to_string(n),
                            AML::concat({hid("PNP0C0F"), uid(n), AML::nameResources("_PRS", irq),
                                         AML::nameResources("_CRS", irq),
                                         AML::method("_SRS", 1, false, {}),
                                         AML::method("_DIS", 0, false, {})})));
  }
  std::vector<Bytes> routes;
  routes.reserve(128);
  for (uint64_t d = 0; d < 32; ++d) {
    for (uint64_t p = 0; p < 4; ++p) {
      routes.push_back(AML::package({AML::integer(d * 0x10000 + 0xFFFF), AML::integer(p),
                                     AML::nameString("GSI" + std::to_string((d + p) & 3)),
                                     AML::integer(0)}));
    }
  }
  Bytes crs = AML::wordBusNumber(static_cast<uint32_t>(pci.busCount));
  append(crs, AML::dwordMemory(pci.mmioBase, pci.mmioSize));
  if (pci.mmio64) append(crs, AML::qwordMemory(pci.mmio64->base, pci.mmio64->size));
  // PCI Firmware 3.2, 4.1.2: the ECAM window of the MCFG is reserved by a motherboard resource
  // device; guests that find no such device warn and may hand the range out.
  const uint64_t ecamSize = uint64_t(pci.busCount) << 20;
  const Bytes ecam = pci.ecamBase + ecamSize <= (uint64_t{1} << 32)
                         ? AML::memory32Fixed(static_cast<uint32_t>(pci.ecamBase),
                                              static_cast<uint32_t>(ecamSize))
                         : AML::qwordMemory(pci.ecamBase, ecamSize);
  const Bytes reserved =
      AML::device("RES0", AML::concat({hid("PNP0C02"), AML::nameResources("_CRS", ecam)}));
  const Bytes body = AML::concat({hid("PNP0A08"), AML::name("_CID", AML::string("PNP0A03")),
                                  AML::name("_SEG", AML::integer(0)),
                                  AML::name("_BBN", AML::integer(0)), uid(0),
                                  AML::name("_CCA", AML::integer(1)),
                                  AML::name("_PRT", AML::package(routes)),
                                  AML::nameResources("_CRS", crs), reserved, children});
  append(out, AML::device("PCI0", body));
  return out;
}

Bytes displayDevice(int slot, std::span<const uint8_t> edid) {
  const Bytes dod = AML::method(
      "_DOD", 0, false, AML::returnTerm(AML::package({AML::integer(0x80000100)})));
  const Bytes output = AML::device(
      "DD01", AML::concat({AML::name("_ADR", AML::integer(0x100)),
                           AML::method("_DDC", 1, false, AML::returnTerm(AML::buffer(edid)))}));
  const Bytes adr = AML::name("_ADR", AML::integer(static_cast<uint64_t>(slot) * 0x10000));
  return AML::device("GFX0", AML::concat({adr, dod, output}));
}

Bytes powerButtonDevices(uint64_t base, uint32_t spi) {
  // Local0 = ESEL; If ((Local0 & 2) == 2) { Notify (\_SB.PWRB, 0x80) }
  const Bytes predicate{0x93, 0x7B, 0x60, 0x0A, 0x02, 0x00, 0x0A, 0x02};
  const Bytes notify{0x86, 0x5C, 0x2E, '_', 'S', 'B', '_', 'P', 'W', 'R', 'B', 0x0A, 0x80};
  Bytes evt{0x70, 'E', 'S', 'E', 'L', 0x60, 0xA0};
  append(evt, AML::pkgLength(AML::concat({predicate, notify})));
  Bytes out = AML::device(
      "GED_", AML::concat({hid("ACPI0013"), uid(0),
                           AML::nameResources("_CRS", AML::interrupt(spi + 32, true)),
                           AML::operationRegion("EREG", base, 4),
                           AML::field("EREG", {{"ESEL", 32}}),
                           AML::method("_EVT", 1, true, evt)}));
  append(out, AML::device("PWRB", AML::concat({hid("PNP0C0C"), uid(0)})));
  return out;
}

}  // namespace davoz::ACPIBuilder
