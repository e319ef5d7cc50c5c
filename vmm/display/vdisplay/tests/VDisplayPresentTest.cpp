// Head apply validation, the present ring behind the doorbell, cursor commits.
#include <gtest/gtest.h>

#include "vmm/display/vdisplay/tests/VDisplayRig.h"

namespace davoz {
namespace {

using namespace vdtest;
using IRQ = VDisplayPCI::IRQ;

TEST(VDisplayApply, ValidationTable) {
  struct Case {
    const char* name;
    uint32_t width, height, stride, format, offset;
    bool accepted;
  } cases[] = {
      {"1024x768", 1024, 768, 4096, VDisplayPCI::formatXR24, 0, true},
      {"AR24", 1024, 768, 4096, VDisplayPCI::formatAR24, 0, true},
      {"4096 square fits", 4096, 4096, 16384, VDisplayPCI::formatXR24, 0, true},
      {"1x1 min", 1, 1, 4, VDisplayPCI::formatXR24, 0, true},
      {"stride short", 1024, 768, 4000, VDisplayPCI::formatXR24, 0, false},
      {"stride unaligned", 1024, 768, 4098, VDisplayPCI::formatXR24, 0, false},
      {"zero width", 0, 768, 4096, VDisplayPCI::formatXR24, 0, false},
      {"too wide", 8193, 1, 32772, VDisplayPCI::formatXR24, 0, false},
      {"8192 square past fb area", 8192, 8192, 32768, VDisplayPCI::formatXR24, 0, false},
      {"RGB565", 1024, 768, 4096, 0x36314752, 0, false},
      {"offset unaligned", 64, 64, 256, VDisplayPCI::formatXR24, 0x800, false},
      {"offset ends at fb end", 64, 64, 256, VDisplayPCI::formatXR24, 0x7800000 - 0x10000, true},
      {"offset past fb end", 64, 64, 256, VDisplayPCI::formatXR24, 0x7800000 - 0x3000, false},
      // 32-bit wrap-around must not let a huge stride or offset through.
      {"stride wraps", 1, 2, 0x80000000, VDisplayPCI::formatXR24, 0, false},
      {"offset wraps", 1, 1, 4, VDisplayPCI::formatXR24, 0xFFFFF000, false},
  };
  // Size limits in numbers: 4096 square needs 64 MiB and fits below 0x7800000, 8192 square needs
  // 256 MiB and does not. A 64 by 64 mode with stride 256 takes 0x4000 bytes, which fits in the
  // last 0x10000 but not in the last 0x3000. Stride 0x80000000 times 2 rows would be 0 in 32 bits,
  // so the product needs a wider type.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row runs on a device without a mode and on one that already shows 64 by 64, because a
    // rejection must leave the earlier state standing.
    for (bool withMode : {false, true}) {
      Rig rig;
      if (withMode) rig.apply(1, 64, 64, 256);
      rig.sink->presents.clear();
      rig.apply(1, c.width, c.height, c.stride, c.format, c.offset);
      if (c.accepted) {
        Mode m{int(c.width), int(c.height), int(c.stride), c.format, int(c.offset)};
        EXPECT_EQ(rig.read(Reg::headBase + HeadReg::status), 1u);
        EXPECT_EQ(rig.device->activeMode(), m);
        ASSERT_EQ(rig.sink->presents.size(), 1u);
        EXPECT_EQ(rig.sink->presents[0].rects, (std::vector<Rect>{Rect{0, 0, m.width, m.height}}));
        EXPECT_EQ(rig.read(Reg::headBase + HeadReg::curWidth), c.width);
      } else {
        // Bit 0 of the status says that a mode is active and bit 1 that the last apply was
        // rejected: 3 is a rejection with the old mode kept, 2 one with no mode to keep.
        EXPECT_EQ(rig.read(Reg::headBase + HeadReg::status), withMode ? 3u : 2u);
        EXPECT_EQ(rig.read(Reg::error), 1u);
        EXPECT_EQ(rig.read(Reg::irqStatus), IRQ::error);
        EXPECT_EQ(rig.device->activeMode().has_value(), withMode);
        // Error bit masked: the previous mode is presented again in full.
        EXPECT_EQ(rig.sink->presents.size(), withMode ? 1u : 0u);
      }
    }
  }
}

TEST(VDisplayApply, SameModeAgainPresentsWithoutModeChangeAndDisableTurnsOff) {
  Rig rig;
  rig.apply(1, 1024, 768, 4096);
  rig.apply(1, 1024, 768, 4096);
  EXPECT_EQ(rig.sink->modes.size(), 1u);
  EXPECT_EQ(rig.modeChanges.size(), 1u);
  EXPECT_EQ(rig.sink->presents.size(), 2u);
  EXPECT_TRUE(rig.device->driverActivated());
  // Disabling skips the size checks, so zeros are accepted here; it reports the loss of the mode
  // to the sink and presents nothing.
  rig.apply(0, 0, 0, 0);
  EXPECT_EQ(rig.sink->modes.back(), std::nullopt);
  EXPECT_EQ(rig.modeChanges.back(), std::nullopt);
  EXPECT_EQ(rig.sink->presents.size(), 2u);
  EXPECT_TRUE(rig.device->displaySleeping());
  EXPECT_EQ(rig.read(Reg::headBase + HeadReg::status), 0u);
}

TEST(VDisplayApply, SignalledRejectionSkipsThePresent) {
  Rig rig;
  rig.enableMSIX();
  rig.write(Reg::irqMask, IRQ::error);
  rig.apply(1, 64, 64, 256);
  rig.sink->presents.clear();
  // Stride 8 is less than the 256 bytes a row needs. The message tells the driver of the
  // rejection, so the old mode is not presented again.
  rig.apply(1, 64, 64, 8);
  EXPECT_EQ(rig.messages.size(), 1u);
  EXPECT_TRUE(rig.sink->presents.empty());
  rig.apply(1, 64, 64, 8);  // error already pending: not signalled, previous mode re-presented
  EXPECT_EQ(rig.messages.size(), 1u);
  EXPECT_EQ(rig.sink->presents.size(), 1u);
}

// Starts with an active 120 by 120 mode and drops the frame its apply presented, so the sink holds
// only what the doorbell causes. Stride 512 leaves padding after the 480 bytes of each row.
struct DoorbellRig : Rig {
  DoorbellRig() {
    apply(1, 120, 120, 512);
    sink->presents.clear();
  }
};

TEST(VDisplayRing, EntriesAreClippedSkippedAndCollapsed) {
  struct Entry {
    uint32_t flags;
    uint16_t x, y, w, h;
  };
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::vector<Rect> rects;
  } cases[] = {
      {"clipped", {{0, 100, 100, 50, 50}}, {{100, 100, 20, 20}}},
      {"outside dropped", {{0, 200, 0, 10, 10}, {0, 1, 2, 3, 4}}, {{1, 2, 3, 4}}},
      {"empty dropped", {{0, 5, 5, 0, 10}}, {}},
      {"full frame stops", {{0, 1, 1, 1, 1}, {0x80000000, 0, 0, 0, 0}, {0, 2, 2, 2, 2}},
       {{0, 0, 120, 120}}},
      {"other type skipped", {{1, 1, 1, 1, 1}, {0x100, 3, 3, 3, 3}}, {{3, 3, 3, 3}}},
      {"max coordinates", {{0, 65535, 65535, 65535, 65535}, {0, 0, 0, 65535, 65535}},
       {{0, 0, 120, 120}}},
  };
  // A new device per case starts the ring at index 0. Entries are clipped to the mode: 50 wide at
  // x 100 leaves 20. Only the low byte of the flags selects the type, so 0x100 is still a
  // rectangle while 1 is skipped. A full-frame entry replaces the rectangles before it and ends
  // the scan. Since 65535 + 65535 exceeds 16 bits, edges need wider arithmetic.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DoorbellRig rig;
    for (size_t i = 0; i < c.entries.size(); ++i) {
      auto e = c.entries[i];
      rig.slot(static_cast<uint32_t>(i), e.flags, e.x, e.y, e.w, e.h);
    }
    rig.write(Reg::doorbell, static_cast<uint32_t>(c.entries.size()));
    // When clipping leaves nothing, the sink is not called at all, rather than called with an
    // empty list.
    if (c.rects.empty()) {
      EXPECT_TRUE(rig.sink->presents.empty());
    } else {
      ASSERT_EQ(rig.sink->presents.size(), 1u);
      EXPECT_EQ(rig.sink->presents[0].rects, c.rects);
      EXPECT_EQ(rig.sink->presents[0].vram, rig.device->vram());
    }
  }
}

TEST(VDisplayRing, WrapsAtSlot256) {
  DoorbellRig rig;
  // Moves the consumed index to 254 first. The doorbell value is a running index and not a slot
  // number, so 258 means four new entries, in slots 254, 255, 0 and 1.
  rig.write(Reg::doorbell, 254);
  rig.sink->presents.clear();
  for (uint32_t i = 254; i < 258; ++i) rig.slot(i, 0, uint16_t(i - 254), 0, 1, 1);
  rig.write(Reg::doorbell, 258);
  ASSERT_EQ(rig.sink->presents.size(), 1u);
  EXPECT_EQ(rig.sink->presents[0].rects,
            (std::vector<Rect>{{0, 0, 1, 1}, {1, 0, 1, 1}, {2, 0, 1, 1}, {3, 0, 1, 1}}));
}

TEST(VDisplayRing, OverflowAndBackwardsGiveOneFullFrame) {
  for (auto [from, to] : {std::pair<uint32_t, uint32_t>{10, 300}, {300, 10}}) {
    DoorbellRig rig;
    rig.write(Reg::doorbell, from);
    rig.sink->presents.clear();
    // Reaching 300 from 0 already overflows the 256 slots and sets the error, so it is cleared
    // here to show that the second doorbell sets it again.
    rig.write(Reg::irqAck, IRQ::error);
    rig.write(Reg::doorbell, to);
    EXPECT_EQ(rig.read(Reg::error), 2u);
    EXPECT_EQ(rig.read(Reg::irqStatus), 0u);
    EXPECT_TRUE(rig.irqLevels.empty());
    ASSERT_EQ(rig.sink->presents.size(), 1u);
    EXPECT_EQ(rig.sink->presents[0].rects, (std::vector<Rect>{Rect{0, 0, 120, 120}}));
    // The consumed index jumps to the new value, so the lost entries are not read later; the full
    // frame covers whatever they described.
    EXPECT_EQ(rig.read(Reg::ringConsumed), to);
  }
}

TEST(VDisplayRing, SameIndexAndNoModeOnlyCount) {
  DoorbellRig rig;
  rig.write(Reg::doorbell, 0);
  // The count rises for each doorbell, even with no new entries or no mode. With no mode the
  // entries are still consumed, so they do not show up after a later apply.
  EXPECT_EQ(rig.read(Reg::presentCount), 1u);
  EXPECT_TRUE(rig.sink->presents.empty());
  Rig off;
  off.slot(0, 0, 0, 0, 1, 1);
  off.write(Reg::doorbell, 1);
  EXPECT_EQ(off.read(Reg::ringConsumed), 1u);
  EXPECT_EQ(off.read(Reg::presentCount), 1u);
  EXPECT_TRUE(off.sink->presents.empty());
}

TEST(VDisplayCursor, CommitsImagePositionAndRejectsBadImages) {
  Rig rig;
  uint8_t* img = rig.device->vram() + VDisplayPCI::cursorOffset;
  for (int i = 0; i < 32 * 32 * 4; ++i) img[i] = static_cast<uint8_t>(i);
  rig.write(Reg::cursorCtrl, 1);
  // Positions are signed, so a cursor can hang over the left or top edge.
  rig.write(Reg::cursorX, static_cast<uint32_t>(-5));
  rig.write(Reg::cursorY, 40);
  rig.write(Reg::cursorSize, 0x00200020);
  rig.write(Reg::cursorHot, 0x00050005);
  rig.write(Reg::cursorCommit, 1);
  ASSERT_EQ(rig.cursors.size(), 1u);
  const auto& c = rig.cursors[0];
  EXPECT_TRUE(c.visible);
  EXPECT_EQ(c.x, -5);
  EXPECT_EQ(c.y, 40);
  EXPECT_EQ(c.hotX, 5);
  ASSERT_TRUE(c.pixels);
  EXPECT_EQ(c.pixels->size(), 4096u);
  EXPECT_EQ((*c.pixels)[4095], static_cast<uint8_t>(4095));

  // Commit bit 0 sends the image and bit 1 only the position, so no pixels come with this one; 0
  // commits nothing.
  rig.write(Reg::cursorCommit, 2);
  EXPECT_FALSE(rig.cursors.back().pixels);
  rig.write(Reg::cursorCommit, 0);
  EXPECT_EQ(rig.cursors.size(), 2u);

  struct Bad {
    uint32_t size, hot;
  } bad[] = {{0x00200020, 0x00200000}, {0x00200020, 0x00000020}, {0x00000020, 0},
             {0x01010020, 0}, {0x00200101, 0}};
  // Size and hot spot each pack two 16-bit halves. A hot spot of 32 lies outside a 32-pixel image,
  // whose last index is 31; a side of 0 or of 0x101 = 257 is refused too. A refused image raises
  // the error and reaches no listener.
  for (auto b : bad) {
    Rig r;
    r.enableMSIX();
    r.write(Reg::irqMask, IRQ::error);
    r.write(Reg::cursorSize, b.size);
    r.write(Reg::cursorHot, b.hot);
    r.write(Reg::cursorCommit, 1);
    EXPECT_EQ(r.read(Reg::error), 3u);
    EXPECT_EQ(r.messages.size(), 1u);
    EXPECT_TRUE(r.cursors.empty());
  }
  Rig none(true, false);
  none.write(Reg::cursorSize, 0x00200020);
  none.write(Reg::cursorCommit, 3);
  EXPECT_TRUE(none.cursors.empty());
}

}  // namespace
}  // namespace davoz
