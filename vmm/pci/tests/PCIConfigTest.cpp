// The type-0 header a function gets on the bus.
#include <gtest/gtest.h>

#include "vmm/machine/tests/LineLog.h"
#include "vmm/pci/MSIXCapability.h"
#include "vmm/pci/PCIFunction.h"
#include "vmm/pci/tests/PCITestFunctions.h"

namespace davoz {
namespace {

using pcitest::PlainCapability;
using pcitest::RegisterFunction;

std::shared_ptr<RegisterFunction> function(PCIBars sizes = {0x4000, 0, 0, 0, 0, 0},
                                           std::set<int> bar64 = {},
                                           std::vector<std::shared_ptr<PCICapability>> caps = {}) {
  return std::make_shared<RegisterFunction>(0x1AF4, 0x1041, sizes, std::move(bar64),
                                            std::move(caps));
}

TEST(PCIConfig, IdentityDwordsComeFromTheFunction) {
  PCIConfig config(function());
  // Identity dwords carry the device half above the vendor half: 0x1041 over 0x1AF4 here, and the
  // subsystem pair 0x1100 over 0x1AF4 at 0x2C.
  EXPECT_EQ(config.read(0x00), 0x1041'1AF4u);
  EXPECT_EQ(config.read(0x08), 0x0108'0200u);
  EXPECT_EQ(config.read(0x0C), 0u);
  EXPECT_EQ(config.read(0x2C), 0x1100'1AF4u);
  EXPECT_EQ(config.read(0x3C), 0x0000'01FFu);  // pin INTA, line 0xFF
}

TEST(PCIConfig, NoCapabilitiesMeansStatusBit4ClearAndPointerZero) {
  PCIConfig config(function());
  EXPECT_EQ(config.read(0x04) & 0x0010'0000u, 0u);
  EXPECT_EQ(config.read(0x34), 0u);
  EXPECT_EQ(config.read(0x40), 0u);
}

TEST(PCIConfig, CapabilityChainLinksInEitherDirection) {
  struct Case {
    bool descending;
    uint32_t pointer, nextOfFirst, nextOfSecond;
  };
  // Placement does not depend on the direction, only the links do. The 12-byte first capability
  // sits at 0x40 and the second at 0x4C. Ascending, the pointer is 0x40 and the chain 0x40, 0x4C,
  // end; descending, it starts at 0x4C and ends at 0x40.
  for (Case c : {Case{false, 0x40, 0x4C, 0x00}, Case{true, 0x4C, 0x00, 0x40}}) {
    SCOPED_TRACE(c.descending);
    auto fn = function({}, {},
                       {std::make_shared<PlainCapability>(0x05, 12),
                        std::make_shared<PlainCapability>(0x09, 16)});
    fn->descending = c.descending;
    PCIConfig config(fn);
    EXPECT_NE(config.read(0x04) & 0x0010'0000u, 0u);
    EXPECT_EQ(config.read(0x34), c.pointer);
    // The ID and next pointer take the low two bytes of a capability's first dword; the upper half
    // still comes from the capability itself.
    EXPECT_EQ(config.read(0x40), 0xA000'0000u | c.nextOfFirst << 8 | 0x05);
    EXPECT_EQ(config.read(0x4C), 0xA000'0000u | c.nextOfSecond << 8 | 0x09);
    EXPECT_EQ(config.read(0x44), 0xA000'0004u);  // body dwords at their relative offset
    EXPECT_EQ(config.read(0x58), 0xA000'000Cu);
    EXPECT_EQ(config.read(0x5C), 0u);  // past the last capability
  }
}

TEST(PCIConfig, BARSizingFollowsTheSize) {
  // `expected` includes the type bits a guest reads, `stored` does not. For the 1 MiB 64-bit BAR,
  // all ones reads 0xFFF0'000C, where 0xC is the 64-bit and prefetchable flags, but the function
  // is handed 0xFFF0'0000. A 16 KiB BAR keeps bits 14 and up, so 0x1234'5678 becomes 0x1234'4000.
  struct Case {
    const char* name;
    int reg;
    uint32_t written;
    uint32_t expected;  // as read back
    uint32_t stored;    // as handed to decodeChanged
  };
  // BAR0 16 KiB 32-bit, BAR2/3 a 64-bit pair of 1 MiB, BAR5 absent.
  const Case cases[] = {
      {"32-bit all ones", 0x10, 0xFFFF'FFFF, 0xFFFF'C000, 0xFFFF'C000},
      {"32-bit address keeps bits 14-31", 0x10, 0x1234'5678, 0x1234'4000, 0x1234'4000},
      {"64-bit low half", 0x18, 0xFFFF'FFFF, 0xFFF0'000C, 0xFFF0'0000},
      {"64-bit high half takes all bits", 0x1C, 0xFFFF'FFFF, 0xFFFF'FFFF, 0xFFFF'FFFF},
      {"absent BAR", 0x24, 0xFFFF'FFFF, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fn = function({0x4000, 0, 0x10'0000, 0, 0, 0}, {2});
    PCIConfig config(fn);
    config.write(c.reg, c.written);
    EXPECT_EQ(config.read(c.reg), c.expected);
    // Every BAR write reports once, even to an absent BAR and with decoding off; the flag is false
    // because the command register was never written.
    ASSERT_EQ(fn->decodes.size(), 1u);
    EXPECT_EQ(fn->decodes[0].first[(c.reg - 0x10) / 4], c.stored);
    EXPECT_FALSE(fn->decodes[0].second);
  }
}

TEST(PCIConfig, CommandKeepsItsFourBitsAndAlwaysOnDecoding) {
  auto fn = function();
  PCIConfig plain(fn);
  plain.write(0x04, 0xFFFF'FFFF);
  // 0x0407 is I/O space, memory space and bus master (bits 0-2) plus INTx disable (bit 10); other
  // command bits drop.
  EXPECT_EQ(plain.read(0x04) & 0xFFFF, 0x0407u);
  ASSERT_FALSE(fn->decodes.empty());
  EXPECT_TRUE(fn->decodes.back().second);

  auto on = function();
  // Set before the PCIConfig is made, so memory decoding already reads as on before the first
  // write, and writing 0 cannot clear it.
  on->alwaysOn = true;
  PCIConfig always(on);
  EXPECT_EQ(always.read(0x04) & 0xFFFF, 0x0002u);
  always.write(0x04, 0);
  EXPECT_EQ(always.read(0x04) & 0xFFFF, 0x0002u);
}

TEST(PCIConfig, INTxFollowsRawLevelDisableBitAndMSIX) {
  auto msix = std::make_shared<MSIXCapability>(2, 0, 0x2000, 0, 0x3000);
  PCIConfig config(function({0x4000, 0, 0, 0, 0, 0}, {}, {msix}));
  std::vector<bool> calls;
  auto line = machinetest::LineLog::make();
  line->onLevel = [&](bool level) { calls.push_back(level); };
  config.intxLine = line->line();

  config.intxRaw = true;
  config.evaluateINTx();
  config.write(0x04, 0x0400);  // INTx disable
  EXPECT_NE(config.read(0x04) & 0x0008'0000u, 0u) << "status bit 3 follows the raw level";
  config.write(0x04, 0x0000);
  config.write(0x40, 0x8000'0000);  // MSI-X enable through the control word
  config.write(0x40, 0x0000'0000);
  config.write(0x04, 0x0000);  // no change: no call
  // In order: the raw level rises, INTx disable lowers the output, clearing it raises it, MSI-X
  // enable lowers it, MSI-X disable raises it. The raw level stays high throughout, and the last
  // command write leaves the output as it was, so it adds no entry.
  EXPECT_EQ(calls, (std::vector<bool>{true, false, true, false, true}));

  // Changing the raw level does not move the output by itself; evaluateINTx has to follow.
  config.intxRaw = false;
  config.evaluateINTx();
  EXPECT_EQ(config.read(0x04) & 0x0008'0000u, 0u);
  EXPECT_FALSE(config.intxOut);
}

}  // namespace
}  // namespace davoz
