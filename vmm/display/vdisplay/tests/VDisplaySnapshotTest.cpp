// The "vdisplay" suspend section: conformance, the derived activation, the vsync clock, resume
// announcements and the refusal of modes that point outside the framebuffer area.
#include <gtest/gtest.h>

#include "vmm/snapshot/tests/SnapshotConformance.h"
#include "vmm/snapshot/tests/SuspendErrorOf.h"
#include "vmm/display/vdisplay/tests/VDisplayRig.h"

namespace davoz {

namespace {
using namespace vdtest;

std::vector<std::unique_ptr<Rig>>& rigs() {
  static std::vector<std::unique_ptr<Rig>> all;
  return all;
}

std::vector<uint8_t> save(VDisplayPCI& d) {
  StateWriter w;
  d.snapshotSave(w);
  return w.data;
}

void restore(VDisplayPCI& d, const std::vector<uint8_t>& payload) {
  restoreSnapshotSection(d, "dev:0@0:vdisplay", 1, payload);
}

// Offset of field 18 (the active-mode flag): 6 u32, 3 i64, the EDID blob, 7 u32.
size_t modeFlagOffset() { return 6 * 4 + 3 * 8 + 8 + 256 + 7 * 4; }

void putI64(std::vector<uint8_t>& p, size_t at, int64_t v) {
  for (int i = 0; i < 8; ++i) p[at + i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
}
}  // namespace

struct VDisplayTraits {
  using Device = VDisplayPCI;
  static std::shared_ptr<VDisplayPCI> make() {
    std::erase_if(rigs(), [](auto& r) { return r->device.use_count() == 1; });
    rigs().push_back(std::make_unique<Rig>());
    return rigs().back()->device;
  }
  static void exercise(VDisplayPCI& device) {
    for (auto& r : rigs()) {
      if (r->device.get() != &device) continue;
      r->apply(1, 640, 480, 2560, VDisplayPCI::formatAR24, 0x10000);
      r->write(Reg::irqMask, 0x0B);
      device.setPreferredSize(1280, 800, 150);
      r->write(Reg::cursorCtrl, 1);
      r->write(Reg::cursorSize, 0x00100010);
      device.vram()[0x20000] = 9;
      device.vram()[0x7FFFFFF] = 1;
      r->write(Reg::doorbell, 3);
    }
  }
};

INSTANTIATE_TYPED_TEST_SUITE_P(VDisplay, SnapshotConformance, VDisplayTraits);

namespace {

TEST(VDisplaySnapshot, FreshDeviceRestoresInactiveAndSleepingDeviceRestoresSleeping) {
  Rig fresh;
  Rig a;
  restore(*a.device, save(*fresh.device));
  EXPECT_FALSE(a.device->driverActivated());
  EXPECT_FALSE(a.device->displaySleeping());

  Rig slept;
  slept.apply(1, 64, 64, 256);
  slept.apply(0, 0, 0, 0);
  slept.write(Reg::doorbell, 1);
  slept.stage(0, 0, 0, 0);
  Rig b;
  restore(*b.device, save(*slept.device));
  EXPECT_TRUE(b.device->driverActivated());
  EXPECT_TRUE(b.device->displaySleeping());
}

TEST(VDisplaySnapshot, ZeroVRAMIsStoredAsAnEmptyBlockList) {
  Rig rig;
  auto payload = save(*rig.device);
  // header (size u64, block u32, fill u8) + empty index list (u64 count 0)
  std::vector<uint8_t> tail(payload.end() - 21, payload.end());
  EXPECT_EQ(tail[0], 0x00);
  EXPECT_EQ(tail[3], 0x08);  // 0x8000000 little-endian
  EXPECT_EQ(std::vector<uint8_t>(tail.end() - 8, tail.end()), std::vector<uint8_t>(8, 0));
}

TEST(VDisplaySnapshot, VsyncCountContinuesOnAYoungerHost) {
  Rig old;
  old.clock.set(500'000'000'000);
  uint32_t before = old.read(Reg::vsyncCount);
  old.clock.advance(10'000'000'000);
  uint32_t saved = old.read(Reg::vsyncCount);
  EXPECT_EQ(saved - before, 600u);
  auto payload = save(*old.device);
  Rig young;
  young.clock.set(1'000);  // host uptime below the saved elapsed time
  restore(*young.device, payload);
  EXPECT_EQ(young.read(Reg::vsyncCount), saved);
}

TEST(VDisplaySnapshot, ResumeReannouncesModeFramesLevelAndCursor) {
  Rig src(false);
  src.write(Reg::irqMask, VDisplayPCI::IRQ::error);
  src.apply(1, 64, 64, 256);
  src.apply(1, 64, 64, 4);  // rejected and pending: INTx high
  uint8_t* img = src.device->vram() + VDisplayPCI::cursorOffset;
  std::fill(img, img + 32 * 32 * 4, 0xAB);
  src.write(Reg::cursorCtrl, 1);
  src.write(Reg::cursorSize, 0x00200020);
  auto payload = save(*src.device);

  Rig dst(false);
  restore(*dst.device, payload);
  EXPECT_TRUE(dst.sink->modes.empty());
  dst.device->snapshotResumed();
  Mode m{64, 64, 256, VDisplayPCI::formatXR24, 0};
  EXPECT_EQ(dst.irqLevels, std::vector<bool>{true});
  EXPECT_EQ(dst.sink->modes, std::vector<std::optional<Mode>>{m});
  EXPECT_EQ(dst.modeChanges, std::vector<std::optional<Mode>>{m});
  ASSERT_EQ(dst.sink->presents.size(), 1u);
  EXPECT_EQ(dst.sink->presents[0].rects, (std::vector<Rect>{Rect{0, 0, 64, 64}}));
  ASSERT_EQ(dst.cursors.size(), 1u);
  ASSERT_TRUE(dst.cursors[0].pixels);
  EXPECT_EQ(*dst.cursors[0].pixels, std::vector<uint8_t>(4096, 0xAB));
}

// A crafted image must not make the presenter read outside VRAM: the restored mode passes the
// same rule as a head apply.
TEST(VDisplaySnapshot, RestoredModeOutsideTheFramebufferIsCorrupt) {
  Rig src;
  src.apply(1, 64, 64, 256);
  auto good = save(*src.device);
  size_t at = modeFlagOffset();
  ASSERT_EQ(good[at], 1);
  struct Case {
    const char* name;
    size_t field;  // 0 width, 1 height, 2 stride, 3 offset
    int64_t value;
  } cases[] = {{"huge stride", 2, int64_t{1} << 40},  {"negative offset", 3, -4096},
               {"offset past VRAM", 3, 0x7FF0000},    {"stride below width", 2, 4},
               {"zero width", 0, 0},                  {"height past fb area", 1, 1 << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto payload = good;
    size_t field = at + 1 + (c.field == 3 ? 28 : c.field * 8);
    putI64(payload, field, c.value);
    Rig dst;
    auto e = errorOf([&] { restore(*dst.device, payload); });
    EXPECT_EQ(e.errorCase(), SuspendError::Case::corrupt) << e.description();
    EXPECT_FALSE(dst.device->activeMode());
  }
  auto bad = good;
  bad[at] = 2;
  Rig dst;
  EXPECT_EQ(errorOf([&] { restore(*dst.device, bad); }).errorCase(), SuspendError::Case::corrupt);
}

// A VRAM block list that names a block past the VRAM is refused before the guest's picture in the
// running device is touched.
TEST(VDisplaySnapshot, RefusedVRAMBlockLeavesTheRunningVRAMAlone) {
  Rig src;
  src.device->vram()[0x30000] = 7;  // one stored block: index 3
  auto payload = save(*src.device);
  // The section ends with the block list: count, the one index, then its 64 KiB blob.
  const size_t indexAt = payload.size() - 0x10000 - 8 - 4;
  ASSERT_EQ(payload[indexAt], 3);
  payload[indexAt] = 0xFF;
  payload[indexAt + 1] = 0xFF;  // block 65535 of 2048

  Rig dst;
  dst.device->vram()[0] = 0x5A;
  dst.device->vram()[0x7FFFFFF] = 0xA5;
  auto e = errorOf([&] { restore(*dst.device, payload); });
  EXPECT_EQ(e.errorCase(), SuspendError::Case::corrupt) << e.description();
  EXPECT_NE(e.description().find("seyrek blok 65535"), std::string::npos) << e.description();
  EXPECT_EQ(dst.device->vram()[0], 0x5A);
  EXPECT_EQ(dst.device->vram()[0x7FFFFFF], 0xA5);
}

}  // namespace
}  // namespace davoz
