/*
 * Drives a Ramfb the way a guest and the host do: the guest writes a configuration through fw_cfg
 * and draws into fake RAM, and scan passes compare that RAM with the last copy and hand changed
 * frames to a sink. The delivery tests call scanOut themselves, so the passes are counted exactly;
 * the last ones let the scan thread run and check that it is timed, woken and joined. Rig ties the
 * parts together, and a configuration has to be written before a scan has anything to show.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/testing/Threads.h"
#include "vmm/machine/FwCfg.h"
#include "vmm/machine/Ramfb.h"
#include "vmm/machine/tests/FwCfgDriver.h"
#include "vmm/machine/tests/GuestProgram.h"
#include "vmm/machine/MonitorSettings.h"

namespace davoz {
namespace {

using testing::FwCfgDriver;
using Bytes = std::vector<uint8_t>;
using Config = Ramfb::Config;

// Lays the fields out big-endian in 28 bytes: address at 0, format at 8, flags at 12, width at 16,
// height at 20, stride at 24.
Bytes configBytes(uint64_t addr, uint32_t fourcc, uint32_t width, uint32_t height,
                  uint32_t stride) {
  Bytes b(28, 0);
  testing::putBE(b.data(), addr, 8);
  testing::putBE(b.data() + 8, fourcc, 4);
  testing::putBE(b.data() + 12, 0xFFFF'FFFF, 4);  // flags are ignored
  testing::putBE(b.data() + 16, width, 4);
  testing::putBE(b.data() + 20, height, 4);
  testing::putBE(b.data() + 24, stride, 4);
  return b;
}

TEST(RamfbTest, ParseAcceptsOnlyValidConfigurations) {
  constexpr uint32_t X = Ramfb::fourccXRGB8888;
  // Spelled out byte by byte so that parse is also checked without configBytes. The width bytes 5,
  // 0 are 1280, the height bytes 3, 0x20 are 800, and stride 0 means packed rows: 1280 * 4 = 5120.
  Bytes literal = {0, 0, 0, 0, 0x80, 0, 0, 0, 0x34, 0x32, 0x52, 0x58, 0, 0, 0, 0,
                   0, 0, 5, 0,   0, 0, 3, 0x20, 0, 0, 0, 0};
  EXPECT_EQ(Ramfb::parse(literal), (Config{0x8000'0000, X, 1280, 800, 5120}));
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<Config> expected;
  };
  // A row of 10 pixels takes 40 bytes, so stride 48 passes and 39 does not. Both dimensions may go
  // up to 8192, where a packed row is 32768 bytes.
  const Case cases[] = {
      {"explicit stride", configBytes(0x1000, X, 10, 2, 48), Config{0x1000, X, 10, 2, 48}},
      {"largest", configBytes(1, X, 8192, 8192, 0), Config{1, X, 8192, 8192, 32768}},
      {"width 8193", configBytes(0x1000, X, 8193, 2, 0), std::nullopt},
      {"width 0", configBytes(0x1000, X, 0, 2, 0), std::nullopt},
      {"height 0", configBytes(0x1000, X, 10, 0, 0), std::nullopt},
      {"height 8193", configBytes(0x1000, X, 10, 8193, 0), std::nullopt},
      {"address 0", configBytes(0, X, 10, 2, 0), std::nullopt},
      {"other format", configBytes(0x1000, 0x34325241, 10, 2, 0), std::nullopt},
      {"stride below a row", configBytes(0x1000, X, 10, 2, 39), std::nullopt},
      {"27 bytes", Bytes(literal.begin(), literal.end() - 1), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Ramfb::parse(c.bytes), c.expected) << c.name;
}

TEST(RamfbTest, SyncRowsCopiesChangedRowsAndReportsTheirRange) {
  // Source rows of 4 bytes, 6 apart; destination packed.
  Bytes src(6 * 4, 0), dst(4 * 4, 0);
  EXPECT_EQ(Ramfb::syncRows(src.data(), 6, dst.data(), 4, 4), std::nullopt);
  src[6 * 1 + 3] = 7;
  src[6 * 3 + 0] = 9;
  src[6 * 2 + 4] = 5;  // in the padding: not part of a row
  // Row 1 byte 3 lands in dst[7] and row 3 byte 0 in dst[12]. The range runs from the first to the
  // last changed row, both included, so the unchanged row 2 lies inside it.
  auto range = Ramfb::syncRows(src.data(), 6, dst.data(), 4, 4);
  EXPECT_EQ(range, (std::make_optional(std::pair<int64_t, int64_t>{1, 3})));
  EXPECT_EQ(dst, (Bytes{0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 9, 0, 0, 0}));
  EXPECT_EQ(Ramfb::syncRows(src.data(), 6, dst.data(), 4, 4), std::nullopt);
}

// fw_cfg and a Ramfb over one fake guest RAM with room for a 1280x800 frame.
struct Rig {
  static constexpr uint64_t kFB = FwCfgDriver::kRAM + 0x10'0000;
  // The extra 64 bytes put rows 5184 bytes apart while each is 5120 long, so code that confuses
  // stride with row length shows up in the frames.
  static constexpr int64_t kW = 1280, kH = 800, kStride = kW * 4 + 64;
  // Declared before fb, which is built from d.mem. The size asked for ends exactly at the last
  // row's stride.
  FwCfgDriver d{0x10'0000 + kStride * kH};
  std::shared_ptr<Ramfb> fb;
  std::vector<Bytes> frames;
  uint16_t selector = 0;

  explicit Rig(Ramfb::Options options = {}) : fb(std::make_shared<Ramfb>(d.mem, options)) {
    fb->install(*d.dev);
    // Found by name in the directory, as the firmware does.
    Bytes dir = d.dev->itemBytes(FwCfg::Selector::fileDir);
    // The directory is a 4-byte count followed by 64-byte entries, each with the selector at
    // offset 4 and the name at offset 8.
    for (size_t e = 4; e + 64 <= dir.size(); e += 64) {
      if (std::string(reinterpret_cast<const char*>(&dir[e + 8])) == Ramfb::fileName) {
        selector = static_cast<uint16_t>(testing::getBE(&dir[e + 4], 2));
      }
    }
    // The sink captures this rig by address, so a rig must not move while the sink is set.
    fb->setFrameSink(davoz::FrameSink::calling([this](std::span<const uint8_t> px, int w, int h) {
      EXPECT_EQ(w, kW);
      EXPECT_EQ(h, kH);
      frames.emplace_back(px.begin(), px.end());
    }));
  }
  // The guest writes the configuration into "etc/ramfb" by DMA.
  uint32_t configure(Bytes bytes) {
    d.select(selector);
    return d.dmaWrite(0, bytes);
  }
  uint32_t configure1280x800() {
    return configure(configBytes(kFB, Ramfb::fourccXRGB8888, kW, kH, kStride));
  }
  // Steps by the stride, not by the row length: pixel(0, y) + kW * 4 is the first padding byte of
  // row y.
  uint8_t* pixel(int64_t x, int64_t y) { return d.mem->at(kFB + y * kStride + x * 4); }
  // The frame as it should arrive: rows packed, padding left out.
  Bytes packed() {
    Bytes out;
    for (int64_t y = 0; y < kH; ++y) out.insert(out.end(), pixel(0, y), pixel(0, y) + kW * 4);
    return out;
  }
};

TEST(RamfbTest, GuestConfigurationStartsFramesAndOnlyChangesAreDelivered) {
  Rig rig;
  EXPECT_EQ(rig.selector, 0x20);
  EXPECT_FALSE(rig.fb->scanOut());  // nothing configured yet
  *rig.pixel(3, 5) = 0x42;
  EXPECT_EQ(rig.configure1280x800(), 0u);
  EXPECT_EQ(rig.fb->config(), (Config{Rig::kFB, Ramfb::fourccXRGB8888, 1280, 800, Rig::kStride}));

  EXPECT_TRUE(rig.fb->scanOut());
  ASSERT_EQ(rig.frames.size(), 1u);
  EXPECT_EQ(rig.frames[0], rig.packed());
  // true only says that there was a picture to scan. Whether a frame went out shows in frames and
  // framesSkipped.
  EXPECT_TRUE(rig.fb->scanOut());  // unchanged
  EXPECT_EQ(rig.frames.size(), 1u);
  EXPECT_EQ(rig.fb->framesSkipped(), 1);
  // A change in the padding between rows is not a change of the picture.
  *(rig.pixel(0, 7) + Rig::kW * 4 + 1) = 0x99;
  EXPECT_TRUE(rig.fb->scanOut());
  EXPECT_EQ(rig.frames.size(), 1u);
  *rig.pixel(1279, 799) = 0x17;
  EXPECT_TRUE(rig.fb->scanOut());
  ASSERT_EQ(rig.frames.size(), 2u);
  EXPECT_EQ(rig.frames[1], rig.packed());
  EXPECT_EQ(rig.fb->framesSent(), 2);

  // An invalid configuration is ignored (the DMA itself succeeds); the same valid one again
  // forces a frame out.
  EXPECT_EQ(rig.configure(configBytes(Rig::kFB, Ramfb::fourccXRGB8888, 8193, 800, 0)), 0u);
  EXPECT_EQ(rig.fb->config()->width, 1280);
  EXPECT_TRUE(rig.fb->scanOut());
  EXPECT_EQ(rig.frames.size(), 2u);
  rig.configure1280x800();
  EXPECT_TRUE(rig.fb->scanOut());
  EXPECT_EQ(rig.frames.size(), 3u);

  // A framebuffer outside guest RAM scans nothing.
  rig.configure(configBytes(0x1000, Ramfb::fourccXRGB8888, 16, 16, 0));
  // The configuration itself was accepted, since its address is not 0; the scan is what fails to
  // find the range in RAM.
  EXPECT_FALSE(rig.fb->scanOut());
  // Nor does a Ramfb without a frame callback.
  rig.configure1280x800();
  rig.fb->setFrameSink(nullptr);
  EXPECT_FALSE(rig.fb->scanOut());
}

TEST(RamfbTest, ChangeDetectionFollowsTheSetting) {
  struct Case {
    bool framebufferAlways;
    bool detection;
  };
  for (const Case& c : {Case{true, false}, Case{false, true}}) {
    MonitorSettings settings;
    settings.framebufferAlways = c.framebufferAlways;
    Rig rig({.changeDetection = !settings.framebufferAlways});
    SCOPED_TRACE(c.framebufferAlways ? "every scan a frame" : "changes only");
    EXPECT_EQ(rig.fb->changeDetection(), c.detection);
    rig.configure1280x800();
    // RAM does not change between the passes, so with detection only the first one delivers.
    for (int i = 0; i < 3; ++i) rig.fb->scanOut();
    EXPECT_EQ(rig.frames.size(), c.detection ? 1u : 3u);
  }
}

TEST(RamfbTest, PauseAndHandover) {
  enum Op { scan, pause, unpause, headOn, headOffDriverSeen, headOffNoDriver, invalidate, touch };
  struct Case {
    const char* name;
    std::vector<Op> ops;
    // Running totals, not frames per pass: {1, 2, 2} means the second scan delivered and the third
    // did not.
    std::vector<int> framesAfterEachScan;
  };
  // After a handover from a driver, the first pass takes the changes into the copy without sending
  // them, so the next pass sees no difference and the total stays 1. Only a touch after that pass
  // gives a second frame.
  const Case cases[] = {
      {"pause stops delivery", {scan, pause, touch, scan}, {1, 1}},
      {"unpause forces a frame", {scan, pause, unpause, scan, scan}, {1, 2, 2}},
      {"unpause when not paused forces nothing", {scan, unpause, scan}, {1, 1}},
      {"head active stops delivery", {scan, headOn, touch, scan}, {1, 1}},
      {"driver seen: one quiet pass", {scan, headOn, touch, headOffDriverSeen, scan, scan}, {1, 1, 1}},
      {"driver seen, then a change", {scan, headOn, headOffDriverSeen, scan, touch, scan}, {1, 1, 2}},
      {"no driver after a pause forces a frame", {scan, headOn, headOffNoDriver, scan}, {1, 2}},
      {"no driver without a pause forces nothing", {scan, headOffNoDriver, scan}, {1, 1}},
      {"invalidate forces a frame", {scan, invalidate, scan}, {1, 2}},
      {"a paused pass consumes the force", {scan, invalidate, pause, scan, unpause, scan}, {1, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.configure1280x800();
    std::vector<int> seen;
    uint8_t shade = 0;
    for (Op op : c.ops) {
      switch (op) {
        case scan:
          rig.fb->scanOut();
          seen.push_back(static_cast<int>(rig.frames.size()));
          break;
        case pause: rig.fb->setPaused(true); break;
        case unpause: rig.fb->setPaused(false); break;
        case headOn: rig.fb->handover(true, false); break;
        case headOffDriverSeen: rig.fb->handover(false, true); break;
        case headOffNoDriver: rig.fb->handover(false, false); break;
        case invalidate: rig.fb->invalidate(); break;
        // A new value each time, so that every touch is a real change to the picture.
        case touch: *rig.pixel(10, 10) = ++shade; break;
      }
    }
    EXPECT_EQ(seen, c.framesAfterEachScan);
  }
  Rig rig;
  rig.fb->handover(true, true);
  EXPECT_TRUE(rig.fb->paused());
  rig.fb->handover(false, true);
  EXPECT_FALSE(rig.fb->paused());
}

TEST(RamfbTest, FwCfgRestoreBringsTheModeBack) {
  Rig a;
  a.configure1280x800();
  StateWriter w;
  a.d.dev->snapshotSave(w);

  Rig b;
  StateReader r(w.data, "dev:3@9020000:fwcfg");
  // b is never configured by a guest, so its mode can only come from the restored fw_cfg contents.
  b.d.dev->snapshotRestore(r, 1);
  EXPECT_EQ(b.fb->config(), a.fb->config());
  EXPECT_TRUE(b.fb->scanOut());
  EXPECT_EQ(b.frames.size(), 1u);
}

using base::testing::threadsNamed;

// A thread left running sleeps for seconds, well past this wait.
bool settlesAt(const std::string& name, int count) {
  return base::testing::threadsSettleAt(name, count, std::chrono::seconds(2));
}

TEST(RamfbTest, OneScanThreadThatEndsWithTheRamfb) {
  int before = threadsNamed("ramfb");
  {
    Rig rig;
    rig.configure1280x800();
    std::atomic<int> delivered{0};
    rig.fb->setFrameSink(davoz::FrameSink::calling([&](std::span<const uint8_t>, int, int) { ++delivered; }));
    rig.fb->startScanning(200);
    rig.fb->startScanning(200);
    EXPECT_TRUE(testing::eventually([&] { return delivered.load() >= 1; }));
    EXPECT_EQ(threadsNamed("ramfb"), before + 1);
    // delivered is declared after the rig and so is destroyed first, with the scan thread still
    // alive. The sink refers to it and has to go before that.
    rig.fb->setFrameSink(nullptr);
  }
  // Released, the Ramfb has joined its thread.
  EXPECT_TRUE(settlesAt("ramfb", before)) << threadsNamed("ramfb");
}

// Each scan pass is timed into the run's counters when they are on, and only then.
TEST(RamfbTest, ScansAreTimedIntoTheRunsCounters) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on);
    HVPerf::Counters perf(on);
    std::atomic<int> delivered{0};
    {
      Rig rig(Ramfb::Options{.perf = &perf});
      rig.configure1280x800();
      rig.fb->setFrameSink(davoz::FrameSink::calling([&](std::span<const uint8_t>, int, int) { ++delivered; }));
      rig.fb->startScanning(200);
      EXPECT_TRUE(testing::eventually([&] { return delivered.load() >= 1; }));
      // delivered goes up in the middle of a pass, before its time need be recorded. Joining the
      // thread lets the pass finish before the totals are read.
      rig.fb->stopScanning();
      rig.fb->setFrameSink(nullptr);
    }
    const auto scans = perf.scan().takeTotals().count;
    if (on) {
      EXPECT_GE(scans, 1);
    } else {
      EXPECT_EQ(scans, 0);
    }
    EXPECT_EQ(perf.frame().takeTotals().count, 0) << "only the scan stage";
  }
}

// Stopping wakes the thread from its sleep (1 Hz, and eight times longer with nothing to show)
// and joins it; no frame comes after. Over and over, stopped explicitly or by the release.
TEST(RamfbTest, StoppingJoinsTheSleepingScanThread) {
  const int before = threadsNamed("ramfb");
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto fb = std::make_shared<Ramfb>(std::weak_ptr<GuestMemory>());
    std::atomic<int> delivered{0};
    fb->setFrameSink(davoz::FrameSink::calling([&](std::span<const uint8_t>, int, int) { ++delivered; }));
    // At 1 Hz the idle sleep is 8 seconds, past the 2 seconds settlesAt waits, so a thread that is
    // not woken fails the test.
    fb->startScanning(1);
    EXPECT_TRUE(testing::eventually([&] { return threadsNamed("ramfb") == before + 1; }));
    // Odd rounds stop first and then release a Ramfb already stopped; even rounds leave the join
    // to the release.
    if (round % 2) {
      fb->stopScanning();
      EXPECT_TRUE(settlesAt("ramfb", before)) << threadsNamed("ramfb");
    }
    fb.reset();
    EXPECT_TRUE(settlesAt("ramfb", before)) << threadsNamed("ramfb");
    EXPECT_EQ(delivered.load(), 0);
  }
}

}  // namespace
}  // namespace davoz
