// Register map, bad accesses, interrupts over MSI-X and INTx, reset, preferred mode, EDID window,
// VRAM mapping and the BAR2 slow path.
#include <gtest/gtest.h>

#include "vmm/display/vdisplay/tests/VDisplayRig.h"

namespace davoz {
namespace {

using namespace vdtest;
using IRQ = VDisplayPCI::IRQ;

TEST(VDisplayPCI, IdentityAndBars) {
  Rig rig;
  auto& d = *rig.device;
  EXPECT_EQ(d.vendorID(), 0x1AF4);
  EXPECT_EQ(d.deviceID(), 0x10F7);
  EXPECT_EQ(d.classCode(), 0x030000u);
  EXPECT_EQ(d.subsystem(), 0x56441AF4u);
  EXPECT_EQ(d.revisionID(), 1);
  EXPECT_EQ(d.interruptPin(), 1);
  // BAR0 is 8 KiB, registers in the lower half and the MSI-X table from 0x1000; BAR2 is the 128
  // MiB of VRAM. A size of zero means the BAR is absent.
  EXPECT_EQ(d.barSizes(), (PCIBars{0x2000, 0, 0x8000000, 0, 0, 0}));
  EXPECT_EQ(d.capabilities().size(), 1u);
  EXPECT_TRUE(Rig(false).device->capabilities().empty());
}

TEST(VDisplayPCI, ConstantRegisters) {
  struct Case {
    int offset;
    uint32_t value;
  } cases[] = {{0x000, 0x50444D56}, {0x004, 0x00010000}, {0x008, 0x0D},      {0x00C, 1},
               {0x010, 0x8000000},  {0x014, 0x7800000},  {0x018, 0x7800000}, {0x01C, 256},
               {0x020, 0x7810000},  {0x024, 256},        {0x028, 8192},      {0x02C, 8192},
               {0x08C, 256},        {0x080, 1024},       {0x084, 768},       {0x088, 100},
               {0x110, 0x34325258}, {0x030, 0},          {0x128, 0},         {0x140, 0},
               {0xFFC, 0}};
  Rig rig;
  for (auto c : cases) EXPECT_EQ(rig.read(c.offset), c.value) << std::hex << c.offset;
  // The second constructor flag controls bit 0 of the capabilities, 0x0D with it and 0x0C without;
  // a device built without it also ignores cursor commits.
  EXPECT_EQ(Rig(true, false).read(Reg::caps), 0x0Cu);
}

TEST(VDisplayPCI, StagedAndCursorRegistersReadBackMasked) {
  Rig rig;
  struct Case {
    int offset;
    uint32_t written, read;
  } cases[] = {{0x100, 0xFFFFFFFF, 1},          {0x104, 0x12345678, 0x12345678},
               {0x10C, 7, 7},                   {0x114, 0x1001, 0x1001},
               {0x200, 0xFF, 1},                {0x204, 0xFFFFFFF6, 0xFFFFFFF6},
               {0x20C, 0x00050005, 0x00050005}, {0x048, 0xFFFFFFFF, 0x0B},
               {0x000, 5, 0x50444D56},          {0x11C, 3, 0},
               {0x118, 0, 0},                   {0x180, 0, 0}};
  // Bits that are not implemented are dropped on write, so all ones at 0x048 read back as 0x0B.
  // Staged values are stored unchecked, such as 0x1001 at 0x114, because validation waits for the
  // apply. Writes to constant registers change nothing.
  for (auto c : cases) {
    rig.write(c.offset, c.written);
    EXPECT_EQ(rig.read(c.offset), c.read) << std::hex << c.offset;
  }
}

TEST(VDisplayPCI, BadAccessesReadZeroAndWritesSetBadAccess) {
  Rig rig;
  auto& d = *rig.device;
  // Registers take aligned 4-byte accesses only: these three reads fail by size, by alignment and
  // by range.
  EXPECT_EQ(d.barRead(0, 0, 2), 0u);
  EXPECT_EQ(d.barRead(0, 2, 4), 0u);
  EXPECT_EQ(d.barRead(0, 0x1100, 4), 0u);
  EXPECT_EQ(rig.read(Reg::error), 0u);  // bad reads change nothing

  struct Case {
    uint64_t offset;
    int size;
  } writes[] = {{Reg::irqMask, 2}, {Reg::irqMask + 2, 4}, {0x1100, 4}, {Reg::irqMask, 8}};
  for (auto c : writes) {
    rig.write(Reg::irqAck, IRQ::error);  // clears the error code
    d.barWrite(0, c.offset, c.size, 0xFFFFFFFF);
    // A bad write sets the error code without raising the error interrupt, and none of its bytes
    // reach the register, so the mask stays 0. Acknowledging before each case makes every write
    // set the code afresh.
    EXPECT_EQ(rig.read(Reg::error), 4u) << c.offset << "/" << c.size;
    EXPECT_EQ(rig.read(Reg::irqMask), 0u);
    EXPECT_EQ(rig.read(Reg::irqStatus), 0u);
  }
  // The MSI-X table is claimed by the capability with its own size rules.
  d.barWrite(0, 0x1000, 8, 0xFEE00000);
  EXPECT_EQ(d.barRead(0, 0x1000, 8), 0xFEE00000u);
  // Without MSI-X the table range is an ordinary bad access.
  Rig plain(false);
  plain.device->barWrite(0, 0x1000, 4, 1);
  EXPECT_EQ(plain.read(Reg::error), 4u);
}

TEST(VDisplayPCI, Bar2SlowPathBounds) {
  Rig rig;
  auto& d = *rig.device;
  uint64_t last = VDisplayPCI::vramSize;
  d.barWrite(2, last - 4, 4, 0xA1B2C3D4);
  EXPECT_EQ(d.barRead(2, last - 4, 4), 0xA1B2C3D4u);
  // An access that crosses the end of VRAM is refused whole: no bytes are returned for the part
  // that would fit, and the write at last - 2 leaves the earlier value intact.
  EXPECT_EQ(d.barRead(2, last - 4, 8), 0u);
  EXPECT_EQ(d.barRead(2, last - 4, 3), 0u);
  d.barWrite(2, last - 2, 4, 0xFFFFFFFF);  // dropped
  EXPECT_EQ(d.barRead(2, last - 4, 4), 0xA1B2C3D4u);
  // VRAM takes unaligned accesses, little-endian: byte 3 gets 0x01, byte 4 gets 0x02 and byte 5
  // gets 0x03, so two bytes read from 4 give 0x0302. Unlike BAR0, refused accesses here leave the
  // error register alone.
  d.barWrite(2, 3, 8, 0x0807060504030201);
  EXPECT_EQ(d.vram()[3], 1);
  EXPECT_EQ(d.barRead(2, 4, 2), 0x0302u);
  EXPECT_EQ(d.barRead(1, 0, 4), 0u);
  EXPECT_EQ(rig.read(Reg::error), 0u);
}

TEST(VDisplayPCI, AckClearsWrittenBitsAndErrorOnlyWithBit3) {
  Rig rig;
  rig.device->setPreferredSize(800, 600);  // config pending
  rig.apply(1, 0, 0, 0);                   // error pending, badMode
  EXPECT_EQ(rig.read(Reg::irqStatus), IRQ::config | IRQ::error);
  // Status bits are cleared by writing ones. The error code is tied to the error bit alone, so
  // acknowledging the config change must not lose the reason for the rejected apply.
  rig.write(Reg::irqAck, IRQ::config);
  EXPECT_EQ(rig.read(Reg::irqStatus), IRQ::error);
  EXPECT_EQ(rig.read(Reg::error), 1u);
  rig.write(Reg::irqAck, IRQ::error);
  EXPECT_EQ(rig.read(Reg::irqStatus), 0u);
  EXPECT_EQ(rig.read(Reg::error), 0u);
}

TEST(VDisplayPCI, MaskedConfigChangeIsSentWhenUnmaskedOnVector0) {
  Rig rig;
  rig.enableMSIX();
  EXPECT_TRUE(rig.device->setPreferredSize(800, 600));
  EXPECT_TRUE(rig.messages.empty());
  EXPECT_EQ(rig.read(Reg::irqStatus), IRQ::config);
  // Status collects events even while masked, and unmasking a pending bit sends its message. A
  // driver that enables interrupts late therefore still learns of the earlier change.
  rig.write(Reg::irqMask, IRQ::config | IRQ::error);
  ASSERT_EQ(rig.messages.size(), 1u);
  EXPECT_EQ(rig.messages[0], (std::pair<uint64_t, uint32_t>{0xFEE00000, 0x40}));
  // Still pending: a second change sends nothing new, re-writing the mask neither.
  rig.device->setPreferredSize(640, 480);
  rig.write(Reg::irqMask, IRQ::config | IRQ::error);
  EXPECT_EQ(rig.messages.size(), 1u);
  // Acknowledged and enabled: the next change is a message at once.
  rig.write(Reg::irqAck, IRQ::config);
  rig.device->setPreferredSize(1920, 1080);
  EXPECT_EQ(rig.messages.size(), 2u);
  // Vsync can be routed to vector 1 by unmasking it while pending (nothing raises it itself).
  EXPECT_EQ(rig.read(Reg::caps) & VDisplayPCI::Caps::vsyncIRQ, 0u);
}

TEST(VDisplayPCI, INTxFollowsStatusAndMaskWithoutMSIX) {
  Rig rig(false);
  rig.write(Reg::irqMask, IRQ::error);
  rig.apply(1, 5000, 5000, 0);  // rejected
  // The line is the level of status AND mask, and the list records only its changes, so a second
  // error while the first is pending adds no entry.
  EXPECT_EQ(rig.irqLevels, std::vector<bool>{true});
  rig.apply(1, 5000, 5000, 0);  // still pending: no new edge
  EXPECT_EQ(rig.irqLevels, std::vector<bool>{true});
  rig.write(Reg::irqAck, IRQ::error);
  EXPECT_EQ(rig.irqLevels, (std::vector<bool>{true, false}));
  rig.apply(1, 5000, 5000, 0);
  // Clearing the mask lowers the line although the error is still pending.
  rig.write(Reg::irqMask, 0);
  EXPECT_EQ(rig.irqLevels, (std::vector<bool>{true, false, true, false}));
}

TEST(VDisplayPCI, ResetClearsRegistersKeepsPreferredAndVRAM) {
  Rig rig;
  rig.enableMSIX();
  rig.device->setPreferredSize(1280, 720);
  rig.apply(1, 64, 64, 256);
  rig.write(Reg::irqMask, IRQ::error);
  rig.write(Reg::cursorSize, 0x00200020);
  // The doorbell moves presentCount and ringConsumed off zero, so the zeros expected after the
  // reset prove that they were cleared.
  rig.write(Reg::doorbell, 5);
  rig.device->vram()[100] = 7;
  rig.sink->modes.clear();
  rig.write(Reg::reset, 1);
  for (int off : {Reg::irqStatus, Reg::irqMask, Reg::error, Reg::presentCount, Reg::ringConsumed,
                  Reg::cursorSize, 0x100, 0x104, 0x11C, 0x120})
    EXPECT_EQ(rig.read(off), 0u) << std::hex << off;
  // The staged format returns to XR24 rather than zero. The preferred size and its generation
  // belong to the host side, so a guest reset must not undo them.
  EXPECT_EQ(rig.read(0x110), VDisplayPCI::formatXR24);
  EXPECT_EQ(rig.read(Reg::prefWidth), 1280u);
  EXPECT_EQ(rig.read(Reg::configGen), 1u);
  EXPECT_EQ(rig.device->vram()[100], 7);
  EXPECT_TRUE(rig.device->driverActivated());
  EXPECT_TRUE(rig.device->displaySleeping());
  EXPECT_EQ(rig.sink->modes, std::vector<std::optional<Mode>>{std::nullopt});
  EXPECT_EQ(rig.modeChanges.back(), std::nullopt);
  // No mode: a second reset does not reach the sink.
  rig.write(Reg::reset, 1);
  EXPECT_EQ(rig.sink->modes.size(), 1u);
}

TEST(VDisplayPCI, PreferredSizeClampsAndReportsChanges) {
  Rig rig;
  EXPECT_TRUE(rig.device->setPreferredSize(0, 9000, 50));
  EXPECT_EQ(rig.device->preferredSize(), (std::pair{1, 8192}));
  EXPECT_EQ(rig.read(Reg::prefScale), 100u);
  EXPECT_EQ(rig.device->configGeneration(), 1u);
  // The comparison uses the clamped values: 0 by 9000 at scale 50 becomes 1 by 8192 at 100 again,
  // so nothing changed and the generation stays at 1.
  EXPECT_FALSE(rig.device->setPreferredSize(0, 9000, 50));
  EXPECT_EQ(rig.device->configGeneration(), 1u);
  EXPECT_TRUE(rig.device->setPreferredSize(1, 8192, 900));
  EXPECT_EQ(rig.read(Reg::prefScale), 400u);
  EXPECT_FALSE(rig.device->setPreferredSize(1, 8192));  // scale kept
}

TEST(VDisplayPCI, EDIDWindowCarriesProductCodeAndChecksum) {
  Rig rig;
  // The fixed EDID header is 00, six times FF, 00, read here as two little-endian words. Bytes 10
  // and 11 hold the product code, which equals the PCI device ID 0x10F7.
  EXPECT_EQ(rig.read(0x400), 0xFFFFFF00u);
  EXPECT_EQ(rig.read(0x404), 0x00FFFFFFu);
  EXPECT_EQ(rig.read(0x408), 0x10F7CB22u);
  EXPECT_EQ(rig.read(0x480) & 0xFFFF, 0x0302u);
  uint8_t sum = 0;
  for (int i = 0; i < 128; i += 4) {
    uint32_t w = rig.read(0x400 + i);
    for (int b = 0; b < 4; ++b) sum = static_cast<uint8_t>(sum + (w >> (8 * b)));
  }
  // An EDID block is valid when its 128 bytes add up to 0 modulo 256.
  EXPECT_EQ(sum, 0);
  auto edid = VDisplayPCI::makeEDID(1024, 768, 96);
  ASSERT_EQ(edid.size(), 256u);
  EXPECT_EQ(edid[10], 0xF7);
  EXPECT_EQ(edid[11], 0x10);
}

TEST(VDisplayPCI, VsyncCountRunsAtSixtyHertzOnTheDeviceClock) {
  Rig rig;
  uint32_t a = rig.read(Reg::vsyncCount);
  rig.clock.advance(1'000'000'000);
  // The count is compared as a difference, so the test does not depend on where it starts;
  // 1'000'000'000 ns at 60 Hz is 60 ticks.
  EXPECT_EQ(rig.read(Reg::vsyncCount) - a, 60u);
}

TEST(VDisplayPCI, VRAMMapsOnlyInsideTheWindow) {
  Rig rig;
  std::vector<std::pair<uint64_t, int>> maps, unmaps;
  bool accept = true;
  rig.device->mapper = [&](uint8_t* host, uint64_t gpa, int len) {
    EXPECT_EQ(host, rig.device->vram());
    maps.push_back({gpa, len});
    return accept;
  };
  rig.device->unmapper = [&](uint64_t gpa, int len) { unmaps.push_back({gpa, len}); };
  auto bars = [](uint32_t bar2) { return PCIBars{0x10000000, 0, bar2, 0, 0, 0}; };
  // At 0x37000000 the 128 MiB would end at 0x3F000000 and the mapper is not even called;
  // 0x36FF0000 ends 64 KiB lower, at 0x3EFF0000, and is accepted.
  rig.device->decodeChanged(bars(0x37000000), true);
  EXPECT_FALSE(rig.device->isMapped());
  EXPECT_TRUE(maps.empty());
  rig.device->decodeChanged(bars(0x36FF0000), true);
  EXPECT_TRUE(rig.device->isMapped());
  rig.device->decodeChanged(bars(0x36FF0000), true);  // unchanged
  EXPECT_EQ(maps.size(), 1u);
  // A move must unmap the old address, or the guest would keep seeing VRAM there. Turning decoding
  // off unmaps the new one.
  rig.device->decodeChanged(bars(0x20000000), true);  // moved
  EXPECT_EQ(unmaps, (std::vector<std::pair<uint64_t, int>>{{0x36FF0000, 0x8000000}}));
  rig.device->decodeChanged(bars(0x20000000), false);
  EXPECT_FALSE(rig.device->isMapped());
  EXPECT_EQ(unmaps.size(), 2u);
  // When the mapper fails, the device must not count itself as mapped.
  accept = false;
  rig.device->decodeChanged(bars(0x20000000), true);
  EXPECT_FALSE(rig.device->isMapped());
}

}  // namespace
}  // namespace davoz
