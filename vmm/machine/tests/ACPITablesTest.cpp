/*
 * Checks the ACPIBuilder tables one at a time, reading fields at fixed byte offsets and comparing
 * them with literal values. Two helpers supply the configs, one with the optional devices left out
 * and one with them filled in, and tests adjust their own copy. The DSDT is AML rather than fixed
 * fields, so its top-level devices are found by walking package lengths, and its finer parts are
 * compared with fragments made by the AML encoder.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vmm/machine/tests/ACPITestBytes.h"
#include "vmm/machine/ACPIBuilder.h"
#include "vmm/machine/AMLEncoder.h"

namespace davoz {
namespace {

using Bytes = std::vector<uint8_t>;

using namespace acpitest;

// The nullopt leaves the redistributor size to Config, which derives it from the CPU count at
// 0x20000 each: 0x80000 for 4 CPUs, 0x40000 for 2.
ACPIBuilder::Config machineConfig(int cpus) {
  return ACPIBuilder::Config(cpus, {{0x0B010000, 2}, {0x0B010200, 3}}, 0x08000000, 0x08100000,
                             std::nullopt, 0x0B000000, 1);
}

ACPIBuilder::Config fullConfig() {
  auto c = machineConfig(4);
  c.gicMSIFrame = ACPIBuilder::GICMSIFrame{0x08020000, 256, 64};
  c.pci = ACPIBuilder::PCIInfo(0x3F000000, 16, 0x10000000, 0x2EFF0000, 32,
                               MemoryWindow{0x8000000000, 0x8000000000});
  c.powerButton = MMIOTransport{0x0B008000, 36};
  c.displayEDID = ACPIBuilder::DisplayEDID{6, Bytes(128, 0x5A)};
  return c;
}

TEST(ACPITables, ConfigDefaults) {
  const auto c = machineConfig(4);
  EXPECT_EQ(c.gicRedistSize, 0x80000u);
  EXPECT_EQ(c.virtioMMIOSize, 0x200u);
  EXPECT_FALSE(c.pci || c.powerButton || c.displayEDID || c.gicMSIFrame);
  const ACPIBuilder::Config given(2, {}, 1, 2, 0x1234, 3, 4);
  EXPECT_EQ(given.gicRedistSize, 0x1234u);

  // Secure, non-secure, virtual, EL2, virtual EL2 at their GTDT offsets.
  const Bytes g = ACPIBuilder::gtdt(c);
  ASSERT_EQ(g.size(), 104u);
  const std::vector<std::pair<size_t, uint32_t>> timers = {
      {48, 29}, {56, 30}, {64, 27}, {72, 26}, {96, 28}};
  for (auto [at, gsiv] : timers) {
    EXPECT_EQ(le(g, at, 4), gsiv) << at;
    // Bit 2 marks the timer as always on; the clear low bits mean level-triggered and active high.
    EXPECT_EQ(le(g, at + 4, 4), 4u) << at;
  }
  // All ones tells the OS that there is no memory-mapped counter block.
  EXPECT_EQ(le(g, 36, 8), ~uint64_t{0});
  EXPECT_EQ(le(g, 80, 8), ~uint64_t{0});
}

TEST(ACPITables, HeaderCarriesTheIdentifiers) {
  // The length passed in is that of the whole table, not of the 36 header bytes. Byte 9 stays 0
  // because a checksum needs the finished table.
  const Bytes h = ACPIBuilder::tableHeader("GTDT", 104, 3);
  ASSERT_EQ(h.size(), 36u);
  EXPECT_EQ(str(h, 0, 4), "GTDT");
  EXPECT_EQ(le(h, 4, 4), 104u);
  EXPECT_EQ(h[8], 3);
  EXPECT_EQ(h[9], 0);
  EXPECT_EQ(str(h, 10, 6), "DAVOZ ");
  EXPECT_EQ(str(h, 16, 8), "RODIZUVI");
  EXPECT_EQ(le(h, 24, 4), 1u);
  EXPECT_EQ(str(h, 28, 4), "VIVO");
  EXPECT_EQ(le(h, 32, 4), 1u);
}

TEST(ACPITables, EveryTableHasItsSizeRevisionAndZeroSum) {
  const auto c = fullConfig();
  struct Case {
    std::string signature;
    Bytes table;
    size_t length;
    uint8_t revision;
  };
  const std::vector<Case> cases = {
      {"APIC", ACPIBuilder::madt(c), 44 + 80 * 4 + 24 + 16 + 24, 5},
      {"GTDT", ACPIBuilder::gtdt(c), 104, 3},
      {"SPCR", ACPIBuilder::spcr(c), 80, 2},
      {"FACP", ACPIBuilder::fadt(0x1234), 276, 6},
      {"MCFG", ACPIBuilder::mcfg(*c.pci), 60, 1},
      {"DSDT", ACPIBuilder::dsdt(c), 0, 2},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.signature);
    // A length of 0 leaves the size open, as for the DSDT, which grows with the configured
    // devices.
    if (t.length) {
      EXPECT_EQ(t.table.size(), t.length);
    }
    EXPECT_EQ(str(t.table, 0, 4), t.signature);
    EXPECT_EQ(le(t.table, 4, 4), t.table.size());
    EXPECT_EQ(t.table[8], t.revision);
    EXPECT_EQ(sum(t.table, 0, t.table.size()), 0);
    // Checksumming a finished table again must leave it unchanged.
    EXPECT_EQ(ACPIBuilder::checksummed(t.table), t.table);
  }
}

TEST(ACPITables, MADTListsOneGICCPerCPUThenDistributorRedistributorAndMSIFrame) {
  auto c = machineConfig(1);
  // The entries start at 44, with 80 bytes per CPU, 24 for the distributor and 16 for the
  // redistributor, which makes 164. A second CPU and the 24-byte MSI frame bring it to 268.
  EXPECT_EQ(ACPIBuilder::madt(c).size(), 164u);

  c = machineConfig(2);
  c.gicMSIFrame = ACPIBuilder::GICMSIFrame{0x08020000, 256, 64};
  const Bytes m = ACPIBuilder::madt(c);
  ASSERT_EQ(m.size(), 268u);
  EXPECT_EQ(le(m, 36, 4), 0u);
  EXPECT_EQ(le(m, 40, 4), 0u);
  for (uint64_t i = 0; i < 2; ++i) {
    const size_t g = 44 + 80 * i;
    EXPECT_EQ(m[g], 0x0B);
    EXPECT_EQ(m[g + 1], 80);
    EXPECT_EQ(le(m, g + 4, 4), i);
    EXPECT_EQ(le(m, g + 8, 4), i);
    EXPECT_EQ(le(m, g + 12, 4), 1u);
    // The redistributor address stays 0 here because the separate redistributor entry covers the
    // region for both CPUs.
    EXPECT_EQ(le(m, g + 60, 8), 0u);
    EXPECT_EQ(le(m, g + 68, 8), i);
  }
  const size_t d = 44 + 160;
  EXPECT_EQ(m[d], 0x0C);
  EXPECT_EQ(m[d + 1], 24);
  EXPECT_EQ(le(m, d + 8, 8), 0x08000000u);
  EXPECT_EQ(m[d + 20], 3);
  const size_t r = d + 24;
  EXPECT_EQ(m[r], 0x0E);
  EXPECT_EQ(m[r + 1], 16);
  EXPECT_EQ(le(m, r + 4, 8), 0x08100000u);
  EXPECT_EQ(le(m, r + 12, 4), 0x40000u);
  const size_t f = r + 16;
  EXPECT_EQ(m[f], 0x0D);
  EXPECT_EQ(m[f + 1], 24);
  EXPECT_EQ(le(m, f + 8, 8), 0x08020000u);
  // Flag 1 tells the OS to take the SPI count and base from this entry instead of the frame's own
  // register.
  EXPECT_EQ(le(m, f + 16, 4), 1u);
  EXPECT_EQ(le(m, f + 20, 2), 64u) << "SPI count comes before the base";
  EXPECT_EQ(le(m, f + 22, 2), 256u);
}

TEST(ACPITables, FADTPointsAtTheDSDTInBothFieldsOnlyBelow4GiB) {
  struct Case {
    uint64_t dsdt;
    uint64_t field32;
  };
  // The 32-bit field takes addresses up to and including 0xFFFFFFFF. Beyond that it is 0 and not a
  // truncated value: 0x123456789A would otherwise turn into 0x3456789A and point at the wrong
  // memory.
  for (const Case& c : std::vector<Case>{{0x4321, 0x4321},
                                         {0xFFFFFFFF, 0xFFFFFFFF},
                                         {0x100000000, 0},
                                         {0x123456789A, 0}}) {
    const Bytes f = ACPIBuilder::fadt(c.dsdt);
    EXPECT_EQ(le(f, 40, 4), c.field32) << c.dsdt;
    EXPECT_EQ(le(f, 140, 8), c.dsdt);
    // Bit 20 declares hardware-reduced ACPI. The 3 at offset 129 says that PSCI is present and
    // called through HVC.
    EXPECT_EQ(le(f, 112, 4), 0x00100000u);
    EXPECT_EQ(le(f, 129, 2), 3u);
    EXPECT_EQ(f[131], 5);
    EXPECT_EQ(str(f, 268, 8), std::string("DAVOZ\0\0\0", 8));
    // Nothing else is set after the header.
    Bytes rest(f.begin() + 36, f.end());
    // Offsets count from the start of the table but rest begins after the header, hence the - 36
    // below. Blanking the known fields makes a stray nonzero byte elsewhere show up.
    for (auto [at, n] : std::vector<std::pair<size_t, size_t>>{
             {40, 4}, {112, 4}, {129, 3}, {140, 8}, {268, 8}}) {
      std::fill_n(rest.begin() + (at - 36), n, 0);
    }
    EXPECT_EQ(rest, Bytes(rest.size(), 0));
  }
}

TEST(ACPITables, SPCRDescribesThePL011) {
  const Bytes s = ACPIBuilder::spcr(machineConfig(1));
  EXPECT_EQ(s[36], 3);
  EXPECT_EQ(s[40], 0);
  EXPECT_EQ(s[41], 32);
  EXPECT_EQ(s[43], 3);
  EXPECT_EQ(le(s, 44, 8), 0x0B000000u);
  EXPECT_EQ(s[52], 8);
  // The config names the UART's SPI as 1; the table holds the GIC interrupt number, which is 32
  // higher.
  EXPECT_EQ(le(s, 54, 4), 33u);
  EXPECT_EQ(s[58], 7);
  EXPECT_EQ(s[60], 1);
  // 0xFFFF in the PCI device and vendor IDs means that the UART is not a PCI device.
  EXPECT_EQ(le(s, 64, 2), 0xFFFFu);
  EXPECT_EQ(le(s, 66, 2), 0xFFFFu);
}

TEST(ACPITables, MCFGCoversTheBusRange) {
  for (int buses : {1, 16, 256}) {
    const Bytes m = ACPIBuilder::mcfg(ACPIBuilder::PCIInfo(0x3F000000, buses, 0, 0, 0, {}));
    EXPECT_EQ(le(m, 36, 8), 0u);
    EXPECT_EQ(le(m, 44, 8), 0x3F000000u);
    EXPECT_EQ(le(m, 52, 2), 0u);
    EXPECT_EQ(m[54], 0);
    // The end bus is inclusive, so 256 buses give 255, the most this byte can hold.
    EXPECT_EQ(m[55], buses - 1);
  }
}

TEST(ACPITables, RSDPSumsToZeroOverBothRanges) {
  for (uint64_t xsdt : {uint64_t{0}, uint64_t{0x40001028}, uint64_t{0xFEDCBA9876543210}}) {
    const Bytes r = ACPIBuilder::rsdp(xsdt);
    ASSERT_EQ(r.size(), 36u);
    EXPECT_EQ(str(r, 0, 8), "RSD PTR ");
    EXPECT_EQ(str(r, 9, 6), "DAVOZ ");
    EXPECT_EQ(r[15], 2);
    EXPECT_EQ(le(r, 16, 4), 0u);
    EXPECT_EQ(le(r, 20, 4), 36u);
    EXPECT_EQ(le(r, 24, 8), xsdt);
    EXPECT_EQ(sum(r, 0, 20), 0);
    EXPECT_EQ(sum(r, 0, 36), 0);
  }
}

// The names of the devices directly inside the DSDT's \_SB_ scope, found by walking PkgLengths.
std::vector<std::string> scopeDevices(const Bytes& dsdt) {
  // Returns where a package's body starts and where the package ends. The top two bits of the lead
  // byte count the extra length bytes. With none, the low six bits are the length; otherwise the
  // low four are its lowest bits and the extra bytes follow above them, so 0x42 0x10 gives 0x102.
  // The length counts from the lead byte itself, so the end is at + length.
  const auto pkgEnd = [&](size_t at) {
    const uint8_t lead = dsdt.at(at);
    const size_t extra = lead >> 6;
    uint64_t length = extra ? (lead & 0x0F) : (lead & 0x3F);
    for (size_t i = 0; i < extra; ++i) length |= uint64_t{dsdt.at(at + 1 + i)} << (4 + 8 * i);
    return std::pair<size_t, size_t>{at + 1 + extra, at + length};
  };
  size_t at = 36;
  EXPECT_EQ(dsdt.at(at), 0x10);
  auto [scopeBody, scopeEnd] = pkgEnd(at + 1);
  EXPECT_EQ(scopeEnd, dsdt.size());
  EXPECT_EQ(str(dsdt, scopeBody, 5), "\\_SB_");
  std::vector<std::string> names;
  at = scopeBody + 5;
  while (at < scopeEnd) {
    // Another kind of object stops the walk, because only a device's layout is understood here.
    if (dsdt.at(at) != 0x5B || dsdt.at(at + 1) != 0x82) {
      ADD_FAILURE() << "not a device at " << at;
      break;
    }
    auto [body, end] = pkgEnd(at + 2);
    names.push_back(str(dsdt, body, 4));
    // Jumping to the end passes over nested devices such as RES0, so only direct children are
    // listed.
    at = end;
  }
  // The last device must end exactly where the scope does; a wrong length would overshoot.
  EXPECT_EQ(at, scopeEnd);
  return names;
}

TEST(ACPITables, DSDTScopeHoldsTheConfiguredDevicesInOrder) {
  auto minimal = ACPIBuilder::Config(1, {}, 0x08000000, 0x08100000, std::nullopt, 0x0B000000, 1);
  EXPECT_EQ(scopeDevices(ACPIBuilder::dsdt(minimal)), (std::vector<std::string>{"C000", "COM0"}));

  // A display without PCI adds nothing.
  minimal.displayEDID = ACPIBuilder::DisplayEDID{6, Bytes(128, 1)};
  EXPECT_EQ(scopeDevices(ACPIBuilder::dsdt(minimal)), (std::vector<std::string>{"C000", "COM0"}));

  auto big = fullConfig();
  // Device numbers are hexadecimal: 17 CPUs run past C00F to C010, and 11 virtio devices reach
  // V00A.
  big.cpuCount = 17;
  big.virtioDevices.resize(11, MMIOTransport{0x0B010000, 2});
  std::vector<std::string> expected;
  for (const char* cpu : {"C000", "C001", "C002", "C003", "C004", "C005", "C006", "C007", "C008",
                          "C009", "C00A", "C00B", "C00C", "C00D", "C00E", "C00F", "C010"}) {
    expected.push_back(cpu);
  }
  expected.push_back("COM0");
  for (const char* v : {"V000", "V001", "V002", "V003", "V004", "V005", "V006", "V007", "V008",
                        "V009", "V00A"}) {
    expected.push_back(v);
  }
  for (const char* d : {"GSI0", "GSI1", "GSI2", "GSI3", "PCI0", "GED_", "PWRB"}) {
    expected.push_back(d);
  }
  EXPECT_EQ(scopeDevices(ACPIBuilder::dsdt(big)), expected);
}

// The host bridge holds, after its resources and before its children, the motherboard resource
// device that reserves its ECAM window: one MiB per bus, above 4 GiB as a 64-bit range.
TEST(ACPITables, HostBridgeReservesItsECAMWindow) {
  struct Case {
    uint64_t base;
    int buses;
    Bytes descriptor;
  };
  // The end of the window decides the descriptor. 16 buses at 0xFF000000 stop exactly at 4 GiB and
  // still use the 32-bit form, while a 17th crosses it and needs the 64-bit one.
  const Case cases[] = {
      {0x3F000000, 16, AML::memory32Fixed(0x3F000000, 0x01000000)},
      {0x3F000000, 1, AML::memory32Fixed(0x3F000000, 0x00100000)},
      {0xFF000000, 16, AML::memory32Fixed(0xFF000000, 0x01000000)},
      {0xFF000000, 17, AML::qwordMemory(0xFF000000, 0x01100000)},
      {0x4000000000, 256, AML::qwordMemory(0x4000000000, 0x10000000)},
  };
  const Bytes child = AML::device("CHLD", AML::name("_ADR", AML::integer(0)));
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.base << " " << std::dec << c.buses);
    const ACPIBuilder::PCIInfo pci(c.base, c.buses, 0x10000000, 0x2EFF0000, 32, std::nullopt);
    const Bytes out = ACPIBuilder::pciDevices(pci, child);
    const Bytes res0 = AML::device("RES0", AML::concat({AML::name("_HID", AML::string("PNP0C02")),
                                                       AML::nameResources("_CRS", c.descriptor)}));
    // With no 64-bit window configured, the resources are just the bus range and the 32-bit
    // window.
    const Bytes crs = AML::nameResources(
        "_CRS", AML::concat({AML::wordBusNumber(static_cast<uint32_t>(c.buses)),
                             AML::dwordMemory(0x10000000, 0x2EFF0000)}));
    Bytes tail = crs;
    tail.insert(tail.end(), res0.begin(), res0.end());
    tail.insert(tail.end(), child.begin(), child.end());
    // PCI0 is the last device and ends with its _CRS, RES0 and the children.
    ASSERT_GE(out.size(), tail.size());
    // The size check above keeps the start of this comparison inside out.
    EXPECT_TRUE(
        std::equal(tail.begin(), tail.end(), out.end() - static_cast<ptrdiff_t>(tail.size())));
  }
}

TEST(ACPITables, PowerButtonEventMethodBody) {
  const Bytes ged = ACPIBuilder::powerButtonDevices(0x0B008000, 36);
  // Raw bytes pin down the exact statements and their order. When the method runs, a register
  // value with bit 1 set, such as 2 or 3, notifies PWRB with 0x80, while 0 and 1 do not.
  const Bytes body{0x70, 'E', 'S', 'E', 'L', 0x60, 0xA0, 0x16, 0x93, 0x7B, 0x60, 0x0A, 0x02,
                   0x00, 0x0A, 0x02, 0x86, 0x5C, 0x2E, '_',  'S',  'B',  '_',  'P',  'W',
                   'R',  'B',  0x0A, 0x80};
  const Bytes method = AML::method("_EVT", 1, true, body);
  EXPECT_NE(std::search(ged.begin(), ged.end(), method.begin(), method.end()), ged.end());
  // SPI 36 becomes interrupt 36 + 32 = 68, and it is edge-triggered.
  const Bytes edge = AML::interrupt(68, true);
  EXPECT_NE(std::search(ged.begin(), ged.end(), edge.begin(), edge.end()), ged.end());
}

}  // namespace
}  // namespace davoz
