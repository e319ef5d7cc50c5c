// Flip pacing on a test clock, and the wiring to a 3D layer (a recording layer that follows the
// layer's interface): routing, deferred completions, blob scan-outs and flushes from the layer,
// the host-visible window.
#include <gtest/gtest.h>

#include "vmm/display/virtiogpu/tests/GPURig.h"

namespace davoz::gputest {
namespace {

using namespace gpu;
using D = VirtioGPUDriver;
using Used = testsupport::VirtQueueDriver::Used;

// One millisecond in the test clock's unit, nanoseconds.
constexpr uint64_t kMs = 1'000'000;

// A device with blob resource 7 already on the scan-out and pacing on, so a test starts with its
// first flip. Time moves only when a test advances the clock, and ticks come only from
// vsyncTick().
struct PacedRig : Rig {
  static Options options() {
    Options o;
    o.settings.blob = true;
    o.features = VirtioPCITransport::featureVersion1 | VirtioGPU::featureResourceBlob;
    return o;
  }
  std::vector<ScanoutBlobFrame> taken;
  // The frame is 32x32 with a stride of 128 = 32 * 4 bytes, so it uses the first 4096 of the
  // blob's 16384 bytes. The checks are EXPECT because gtest's ASSERT macros return from the
  // function and can't be used in a constructor.
  PacedRig() : Rig(options()) {
    auto pages = gpu->scatteredPages(16384);
    EXPECT_EQ(run(D::createBlob(7, pages, 16384)), OK_NODATA);
    EXPECT_EQ(run(D::setScanoutBlob({7, 32, 32, 1, 128, 0, {0, 0, 32, 32}})), OK_NODATA);
    device->setFlipPacing(true);
  }
  // Returning true means the host keeps the frame until done() is called on it; the copies in
  // `taken` let a test choose that moment. Without this handler no frame is in flight and a tick
  // alone completes the flip.
  void takeFrames() {
    device->setOnScanoutBlobFrame([this](const ScanoutBlobFrame& f) {
      taken.push_back(f);
      return true;
    });
  }
  // Only posts the flush. The caller looks for the completion with take(), since with pacing on it
  // may not come until a later tick.
  uint16_t fencedFlip(uint64_t fence) {
    return gpu->post(D::withHeader(D::flush(7, {0, 0, 32, 32}), FLAG_FENCE, fence, 0));
  }
};

TEST(FlipPacing, WithoutPacingAFencedBlobFlushCompletesAtOnce) {
  PacedRig rig;
  rig.device->setFlipPacing(false);
  rig.fencedFlip(1);
  EXPECT_TRUE(rig.gpu->take());
}

// The hold time runs on the test clock from the flip to the tick that releases it, hence exactly 5
// ms in the statistics.
TEST(FlipPacing, AHeldFlipCompletesAtTheFirstTickAfterIt) {
  PacedRig rig;
  rig.fencedFlip(1);
  EXPECT_FALSE(rig.gpu->take());
  rig.clock.advance(5 * kMs);
  rig.device->vsyncTick();
  auto reply = rig.gpu->take();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->fenceID, 1u);
  auto stats = rig.device->scanoutStats();
  EXPECT_EQ(stats.flipsHeld, 1);
  EXPECT_EQ(stats.flipsReleased, 1);
  EXPECT_EQ(stats.flipHoldNs, 5 * kMs);
}

// A tick doesn't release a flip while the host holds its frame, until the flip is 100 ms old. The
// steps are 16 ms, then 84 ms less 1 ns (99,999,999 ns in all), then the last nanosecond, so the
// limit counts as reached at exactly 100 ms. It is applied on a tick, which is why each step ends
// with one.
TEST(FlipPacing, AFlipWithItsFrameInFlightIsForcedAfter100ms) {
  PacedRig rig;
  rig.takeFrames();
  rig.fencedFlip(1);
  rig.clock.advance(16 * kMs);
  rig.device->vsyncTick();
  EXPECT_FALSE(rig.gpu->take()) << "the host still reads the frame";
  rig.clock.advance(84 * kMs - 1);
  rig.device->vsyncTick();
  EXPECT_FALSE(rig.gpu->take()) << "not yet 100 ms";
  rig.clock.advance(1);
  rig.device->vsyncTick();
  EXPECT_TRUE(rig.gpu->take());
  EXPECT_EQ(rig.device->scanoutStats().flipsForced, 1);
}

// The tick has passed but the frame was still out, so done() completes the flip itself without
// waiting for another tick. The clock never moves here, which rules out the 100 ms limit, as the
// forced count of 0 confirms.
TEST(FlipPacing, AFrameReleaseAfterATickCompletesTheFlip) {
  PacedRig rig;
  rig.takeFrames();
  rig.fencedFlip(1);
  rig.device->vsyncTick();
  EXPECT_FALSE(rig.gpu->take());
  rig.taken.at(0).done();
  EXPECT_TRUE(rig.gpu->take());
  EXPECT_EQ(rig.device->scanoutStats().flipsForced, 0);
}

// A fenced request posted after a held flip has to wait too, otherwise fence 2 would signal before
// fence 1. The unfenced request makes no such promise and overtakes both.
TEST(FlipPacing, FencedRequestsKeepTheirOrderBehindAHeldFlip) {
  PacedRig rig;
  uint16_t flip = rig.fencedFlip(1);
  uint16_t display = rig.gpu->post(D::withHeader(D::getDisplayInfo(), FLAG_FENCE, 2, 0));
  rig.gpu->post(D::getDisplayInfo());  // unfenced: not held
  auto unfenced = rig.gpu->take();
  ASSERT_TRUE(unfenced);
  EXPECT_EQ(unfenced->fenceID, 0u);
  EXPECT_FALSE(rig.gpu->take());
  // One tick releases the flip and also the fenced request queued behind it, in posting order.
  rig.device->vsyncTick();
  auto first = rig.gpu->take(), second = rig.gpu->take();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->fenceID, 1u);
  EXPECT_EQ(second->fenceID, 2u);
  (void)flip;
  (void)display;
}

// Turning pacing off must not strand requests the guest is waiting for. Both flips complete with
// no tick and no clock advance, and they count as forced rather than as released by a tick.
TEST(FlipPacing, TurningPacingOffCompletesEverythingAsForced) {
  PacedRig rig;
  rig.fencedFlip(1);
  rig.fencedFlip(2);
  rig.device->setFlipPacing(false);
  EXPECT_TRUE(rig.gpu->take());
  EXPECT_TRUE(rig.gpu->take());
  EXPECT_EQ(rig.device->scanoutStats().flipsForced, 2);
}

// Resource 99 doesn't exist, so there is no frame to wait for. The error comes back at once
// despite its fence and isn't counted as a held flip.
TEST(FlipPacing, ErrorsAreNeverHeld) {
  PacedRig rig;
  rig.gpu->post(D::withHeader(D::flush(99, {0, 0, 1, 1}), FLAG_FENCE, 2, 0));
  auto err = rig.gpu->take();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->type, ERR_INVALID_RESOURCE_ID);
  EXPECT_EQ(rig.device->scanoutStats().flipsHeld, 0);
}

// A 3D layer that answers what it is told to and records what the device asks of it.
class RecordingLayer : public VirtioGPU3D {
 public:
  GPU3DConfig cfg{256ull << 20, "loopback", std::nullopt, false};
  // A type without an entry makes route() return nullopt, which leaves the request to the device.
  std::map<uint32_t, Answer> answers;  // by request type
  std::vector<std::vector<uint8_t>> routed;
  std::vector<std::optional<uint64_t>> bases;
  std::vector<Completion> deferredNow;  // deferred completions, in order
  // Deferred completions in arrival order; the flag is true while a completion is also held for a
  // vsync.
  std::vector<std::pair<Completion, bool>> pendingList;
  // Fences the test declares finished. Filling this set doesn't notify the device: a completion is
  // picked up only the next time the device calls takeCompleted().
  std::set<uint64_t> retired;
  std::map<uint16_t, uint64_t> fenceOf;
  int resets = 0;
  bool vsyncWait = false;
  std::optional<BlobSource> source;

  const GPU3DConfig& config() const override { return cfg; }
  size_t capsetCount() const override { return 2; }
  std::optional<Answer> route(std::span<const uint8_t> req, uint8_t,
                              const std::function<bool(uint32_t)>&) override {
    // Recorded before the lookup, so requests the layer declines are listed as well.
    routed.emplace_back(req.begin(), req.end());
    auto it = answers.find(field<uint32_t>(req, 0));
    if (it == answers.end()) return std::nullopt;
    // The layer tells the device about scan-outs and flushes through callbacks during route(),
    // before its answer is returned. They run only for types the test gave an answer to.
    if (it->first == SET_SCANOUT_BLOB && onScanoutBlob) {
      onScanoutBlob(ScanoutBlob::parse(req));
    }
    if (it->first == RESOURCE_FLUSH && onFlush3D) {
      // The resource ID follows the 24-byte header and the 16-byte rectangle, hence offset 40. The
      // rectangle passed on is fixed at 32x32, whatever the request says.
      onFlush3D(field<uint32_t>(req, 40), 0, 0, 32, 32);
    }
    return it->second;
  }
  bool deferCompletion(std::span<const uint8_t> req, uint32_t code, uint16_t head,
                       uint32_t written, bool hold) override {
    // Flags are at offset 4 and response codes from 0x1200 up are errors. Returning false leaves
    // the completion to the device, so unfenced and failed requests are never parked here.
    if (!(field<uint32_t>(req, 4) & FLAG_FENCE) || code >= 0x1200) return false;
    pendingList.push_back({{head, written}, hold});
    fenceOf[head] = field<uint64_t>(req, 8);
    return true;
  }
  std::vector<Completion> takeCompleted() override {
    std::vector<Completion> out;
    // Takes from the front only and stops at the first entry that is held or whose fence hasn't
    // retired. With fences 5 and 6 pending and only 6 retired, nothing is returned, which keeps
    // the guest's fences in order.
    while (!pendingList.empty() && !pendingList.front().second &&
           retired.count(fenceOf[pendingList.front().first.head])) {
      out.push_back(pendingList.front().first);
      pendingList.erase(pendingList.begin());
    }
    return out;
  }
  // Clears the hold on the oldest `count` held entries but completes none of them; takeCompleted()
  // still requires the fence to have retired.
  void releaseHeld(size_t count) override {
    for (auto& p : pendingList) {
      if (count == 0) break;
      if (p.second) {
        p.second = false;
        --count;
      }
    }
  }
  bool hasPending() const override { return !pendingList.empty(); }
  bool lastRequestWasVsyncWait() const override { return vsyncWait; }
  // A lost window is recorded too, as nullopt, so tests can tell "told there is no window" from
  // "not told".
  void setHostVisibleBase(std::optional<uint64_t> base) override { bases.push_back(base); }
  std::optional<BlobSource> blobSource(uint32_t) override { return source; }
  void reset() override { ++resets; }
};

// A rig whose device gets its 3D layer from a factory. The factory hands out the very object kept
// in `layer`, so a test can script and inspect the layer the device is using.
struct Rig3D : Rig {
  static Options options(std::shared_ptr<RecordingLayer> layer) {
    Options o;
    o.settings.gpu3d.enabled = true;
    o.factory = [layer](const GPU3DSettings& settings, GuestMemory&) {
      return settings.enabled ? layer : nullptr;
    };
    o.features = VirtioPCITransport::featureVersion1 | VirtioGPU::featureEDID;
    return o;
  }
  std::shared_ptr<RecordingLayer> layer;
  // The base is initialised first, so options() copies the pointer before it is moved into the
  // member.
  explicit Rig3D(std::shared_ptr<RecordingLayer> l = std::make_shared<RecordingLayer>())
      : Rig(options(l)), layer(std::move(l)) {}
};

TEST(VirtioGPU3DWiring, FeaturesSubsystemWindowAndBlocker) {
  Rig3D rig;
  // 0x1B sets virtio-gpu feature bits 0, 1, 3 and 4 (3D, EDID, blob resources, context init); the
  // high word is VERSION_1, bit 32.
  EXPECT_EQ(rig.driver->deviceFeatures(), 0x1'0000'001Bull);
  EXPECT_EQ(rig.window->subsystem(), VirtioGPUPCI::renderSubsystem);
  EXPECT_EQ(rig.driver->deviceConfig(12, 4), 2u);
  EXPECT_EQ(rig.window->barSizes()[2], 256u << 20);
  EXPECT_EQ(rig.device->snapshotBlocker(), std::string(VirtioGPU::blockerText));
  EXPECT_FALSE(rig.device->blob2D());
  auto caps = rig.window->capabilities();
  auto shm = std::dynamic_pointer_cast<VirtioSharedMemoryCap>(caps.back());
  ASSERT_TRUE(shm);
  // The capability's bytes read little-endian: type 8 (shared memory) and length 0x18 = 24 in the
  // top half. The next dword holds BAR 2 and region ID 1, and the window's length is split over
  // offsets 12 (low) and 20 (high).
  EXPECT_EQ(shm->configRead32(0), 0x0818'0000u);
  EXPECT_EQ(shm->configRead32(4), 0x0102u);
  EXPECT_EQ(shm->configRead32(12), 256u << 20);
  EXPECT_EQ(shm->configRead32(20), 0u);
}

TEST(VirtioGPU3DWiring, TheLayerAnswersFirstAndLeavesTheRestToTheDevice) {
  Rig3D rig;
  rig.layer->answers[GET_CAPSET_INFO] = {0x1102, {1, 2, 3, 4}};
  auto capset = rig.gpu->run(D::header(GET_CAPSET_INFO));
  EXPECT_EQ(capset.type, 0x1102u);
  EXPECT_EQ(capset.body, (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(rig.run(D::create2D(1, 1, 4, 4)), OK_NODATA) << "2D left to the device";
  ASSERT_EQ(rig.layer->routed.size(), 2u);
  EXPECT_EQ(rig.layer->routed[1], D::create2D(1, 1, 4, 4));
  EXPECT_TRUE(rig.device->isResource2D(1));
  // Bringing the device up may already have reset the layer, so only the difference is checked.
  int before = rig.layer->resets;
  rig.driver->reset();
  EXPECT_EQ(rig.layer->resets, before + 1);
}

TEST(VirtioGPU3DWiring, DeferredCompletionsComeBackInTheLayersOrder) {
  Rig3D rig;
  rig.layer->answers[0x0207] = {OK_NODATA, {}};  // SUBMIT_3D
  rig.gpu->post(D::withHeader(D::header(0x0207), FLAG_FENCE | FLAG_INFO_RING_IDX, 5, 4, 3));
  rig.gpu->post(D::withHeader(D::header(0x0207), FLAG_FENCE, 6, 4));
  EXPECT_FALSE(rig.gpu->take()) << "fences not retired";
  rig.gpu->post(D::getDisplayInfo());  // answered by the device; layer did not defer it
  auto display = rig.gpu->take();
  ASSERT_TRUE(display);
  EXPECT_EQ(display->type, OK_DISPLAY_INFO);
  rig.layer->retired = {5, 6};
  // Retiring fences signals nothing by itself; this request's notification makes the device ask
  // the layer again. Its own reply arrives first, then fences 5 and 6.
  rig.gpu->post(D::getDisplayInfo());  // the next notification drains
  auto a = rig.gpu->take(), b = rig.gpu->take(), c = rig.gpu->take();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->type, OK_DISPLAY_INFO);
  EXPECT_EQ(b->fenceID, 5u);
  EXPECT_EQ(b->ringIdx, 3) << "ring index echoed with a 3D layer";
  EXPECT_EQ(c->fenceID, 6u);
}

TEST(VirtioGPU3DWiring, BlobScanoutsAndFlushesFromTheLayerReachTheHost) {
  Rig3D rig;
  auto pages = rig.gpu->scatteredPages(16384);
  auto guest = pattern(16384);
  rig.gpu->writeThrough(pages, 0, guest);
  // Resource 9 belongs to the layer and is never created in the device, which has to get its pages
  // from blobSource() to read the pixels.
  VirtioGPU3D::BlobSource source;
  for (auto& p : pages) source.entries.emplace_back(p.addr, p.length);
  source.size = 16384;
  rig.layer->source = source;
  rig.layer->answers[SET_SCANOUT_BLOB] = {OK_NODATA, {}};
  rig.layer->answers[RESOURCE_FLUSH] = {OK_NODATA, {}};
  ASSERT_EQ(rig.run(D::setScanoutBlob({9, 32, 32, 1, 128, 0, {0, 0, 32, 32}})), OK_NODATA);
  EXPECT_TRUE(rig.device->isScanoutActive());
  ASSERT_EQ(rig.run(D::flush(9, {0, 0, 32, 32})), OK_NODATA);
  ASSERT_EQ(rig.frames.size(), 1u);
  // The frame is 32 * 32 * 4 = 4096 bytes and is compared with the start of the 16384-byte
  // pattern.
  EXPECT_TRUE(std::equal(rig.frames[0].pixels.begin(), rig.frames[0].pixels.end(), guest.begin()));
  EXPECT_EQ(rig.device->scanoutStats().blobScanouts, 1);
  rig.layer->onResourceUnref(9);
  EXPECT_FALSE(rig.device->isScanoutActive());
  rig.layer->onScanoutBlob(std::nullopt);
  EXPECT_NE(rig.layer->extraStats().find("blob_set=1"), std::string::npos);
}

TEST(VirtioGPU3DWiring, AVsyncWaitIsHeldUntilTheTick) {
  Rig3D rig;
  rig.device->setFlipPacing(true);
  rig.layer->answers[0x0207] = {OK_NODATA, {}};
  rig.layer->vsyncWait = true;
  // Retired from the start, so the vsync hold is the only thing that can keep the reply back.
  rig.layer->retired = {5};
  rig.gpu->post(D::withHeader(D::header(0x0207), FLAG_FENCE, 5, 4));
  EXPECT_FALSE(rig.gpu->take()) << "held although its fence retired";
  rig.device->vsyncTick();
  auto reply = rig.gpu->take();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->fenceID, 5u);
}

// The window is usable only if it lies wholly inside the range for its BAR type and memory
// decoding is on. The last accepted case ends exactly at the bound: 0xF'8000'0000 + 2 GiB =
// 0x10'0000'0000, which as a base is refused.
TEST(VirtioGPU3DWiring, WindowBasesFollowTheBAR) {
  struct Case {
    uint64_t size;
    bool is64;
    uint64_t base;
    bool memory;
    std::optional<uint64_t> expect;
  } cases[] = {
      {256ull << 20, false, 0x2000'0000, true, 0x2000'0000},
      {256ull << 20, false, 0x3000'0000, true, std::nullopt},
      {256ull << 20, false, 0x1800'0000, true, std::nullopt},
      {256ull << 20, false, 0x2000'0000, false, std::nullopt},
      {2ull << 30, true, 0x8'0000'0000, true, 0x8'0000'0000},
      {2ull << 30, true, 0xF'8000'0000, true, 0xF'8000'0000},
      {2ull << 30, true, 0x10'0000'0000, true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto layer = std::make_shared<RecordingLayer>();
    // Set before the rig is built, because the device takes its BAR size and type from this
    // configuration as it is constructed.
    layer->cfg.hostVisibleBytes = c.size;
    layer->cfg.hostVisibleBAR64 = c.is64;
    Rig3D rig(layer);
    // Bringing the driver up decoded the BARs once; a notification takes that window (or waits
    // for the queue's task that applies it) so the case below starts from nothing pending.
    rig.gpu->run(D::getDisplayInfo());
    layer->bases.clear();
    PCIBars bars{};
    // The low bits are the BAR's type: 0xC marks a 64-bit prefetchable memory BAR, whose upper
    // address half goes in the next register.
    bars[2] = static_cast<uint32_t>(c.base) | (c.is64 ? 0xC : 0);
    bars[3] = static_cast<uint32_t>(c.base >> 32);
    rig.window->decodeChanged(bars, c.memory);  // as the host bridge tells the function
    rig.gpu->run(D::getDisplayInfo());  // the notification applies the pending base
    ASSERT_EQ(layer->bases.size(), 1u) << std::hex << c.base;
    EXPECT_EQ(layer->bases.front(), c.expect) << std::hex << c.base;
  }
}

}  // namespace
}  // namespace davoz::gputest
