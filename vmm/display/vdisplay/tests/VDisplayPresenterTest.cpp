// The presenter: copies of dirty rectangles with alpha forced, the stale-list rule, merging,
// coalescing on its queue, surface failure, the mode-change hold on the test clock.
#include <gtest/gtest.h>

#include <condition_variable>

#include "vmm/display/vdisplay/VDisplayPresenter.h"
#include "vmm/display/vdisplay/tests/Millis.h"

namespace davoz {
namespace {

using Mode = VDisplayPCI::Mode;
using Rect = VDisplayPCI::Rect;
using vdisplaytest::ms;

// With async false a present has been delivered by the time the call returns, so tests read the
// results at once. With async true the work runs on the presenter's queue and a test calls flush()
// before it looks. The callbacks capture this, so a fixture has to stay where it was built.
struct PresenterFixture {
  explicit PresenterFixture(bool async = false) : presenter(std::make_shared<VDisplayPresenter>(async, clock)) {
    presenter->onSurface = [this](const VDisplayPresenter::Surface& s, int w, int h) {
      std::lock_guard g(lock);
      delivered.push_back({s, w, h});
    };
    presenter->onHoldEnded = [this](int held, int msec, bool timedOut) {
      ended.push_back({held, msec, timedOut});
    };
    // Expiry work is stored instead of being run after a real delay. A test moves the clock and
    // then calls the stored function itself, which fixes the order of the two.
    presenter->scheduleAfter = [this](uint64_t delay, std::function<void()> work) {
      expiries.push_back({delay, std::move(work)});
    };
  }
  // VRAM holding a pattern with alpha 0 in a 64-byte-offset stride.
  void fill(const Mode& m, uint8_t seed) {
    // assign() may move the buffer, so take vram.data() again after each fill() or black(), and
    // refill when no queued present still needs the old pixels.
    vram.assign(size_t(m.offset) + size_t(m.stride) * m.height, 0);
    for (int y = 0; y < m.height; ++y)
      for (int x = 0; x < m.width; ++x) {
        uint8_t* p = &vram[m.offset + size_t(y) * m.stride + x * 4];
        // The seed changes byte 0 of every pixel, so after a refill with another seed, pixels that
        // were not copied again can be told from fresh ones. Alpha stays 0, so a 255 in a surface
        // must come from the presenter.
        p[0] = uint8_t(x + seed), p[1] = uint8_t(y), p[2] = uint8_t(x ^ y), p[3] = 0;
      }
  }
  void black(const Mode& m) { vram.assign(size_t(m.offset) + size_t(m.stride) * m.height, 0); }
  // The surface matches VRAM with alpha 255 over the rectangle.
  ::testing::AssertionResult matches(const VDisplayPresenter::Surface& s, const Mode& m, Rect r) {
    s->lock(true);
    const uint8_t* base = s->baseAddress();
    for (int y = r.y; y < r.y + r.height; ++y)
      for (int x = r.x; x < r.x + r.width; ++x) {
        const uint8_t* src = &vram[m.offset + size_t(y) * m.stride + x * 4];
        // The surface row is found with the surface's own bytesPerRow() and the VRAM row with the
        // mode's stride and offset, so the comparison does not assume that the two layouts agree.
        const uint8_t* dst = base + size_t(y) * s->bytesPerRow() + x * 4;
        if (dst[0] != src[0] || dst[1] != src[1] || dst[2] != src[2] || dst[3] != 255) {
          s->unlock(true);
          return ::testing::AssertionFailure() << "pixel " << x << "," << y;
        }
      }
    s->unlock(true);
    return ::testing::AssertionSuccess();
  }

  struct Delivery {
    VDisplayPresenter::Surface surface;
    int width, height;
  };
  // The clock is declared before the presenter because members are initialised in declaration
  // order and the presenter's constructor is handed the clock.
  base::TestClock clock;
  std::shared_ptr<VDisplayPresenter> presenter;
  std::vector<uint8_t> vram;
  std::mutex lock;
  std::vector<Delivery> delivered;
  std::vector<ModeChangeHold::Ended> ended;
  std::vector<std::pair<uint64_t, std::function<void()>>> expiries;
};

// A row has 40 * 4 = 160 bytes of pixels in a stride of 192, and the picture starts at byte 4096.
// Code that ignores the padding or the offset therefore reads wrong pixels.
const Mode kMode{40, 30, 192, VDisplayPCI::formatXR24, 4096};

// Presents alternate between two surfaces, and after a mode change neither holds a picture. The
// first two presents therefore copy all 1200 pixels each, whatever their rectangles say, which
// brings the counter to 2400.
TEST(VDisplayPresenter, SecondPresentAfterModeChangeCopiesTheWholeMode) {
  PresenterFixture f;
  f.fill(kMode, 1);
  f.presenter->vdisplayModeChanged(kMode);
  f.presenter->vdisplayPresent(kMode, f.vram.data(), {{0, 0, 10, 10}});
  EXPECT_EQ(f.presenter->copiedPixels(), 40 * 30);
  f.presenter->vdisplayPresent(kMode, f.vram.data(), {{5, 5, 10, 10}});
  EXPECT_EQ(f.presenter->copiedPixels(), 2 * 40 * 30);
  ASSERT_EQ(f.delivered.size(), 2u);
  EXPECT_NE(f.delivered[0].surface, f.delivered[1].surface);
  EXPECT_TRUE(f.matches(f.delivered[1].surface, kMode, {0, 0, 40, 30}));
  EXPECT_EQ(f.delivered[1].surface->pixelFormat(), surface::IOSurface::formatBGRA);
  EXPECT_EQ(f.delivered[1].surface->value(VDisplayPresenter::colorSpaceKey), "kCGColorSpaceSRGB");
  EXPECT_EQ(f.delivered[1].surface->bytesPerRow(), 192);

  // From here only the dirty rectangles, into the back surface, which also lacks the previous one.
  f.fill(kMode, 7);
  f.presenter->vdisplayPresent(kMode, f.vram.data(), {{0, 0, 4, 4}});
  // The third present goes into the surface that was filled first, which missed the 10x10
  // rectangle of the second present. It copies those 100 pixels plus its own 4x4, and as the two
  // do not overlap the total is 2400 + 100 + 16 = 2516.
  EXPECT_EQ(f.presenter->copiedPixels(), 2 * 40 * 30 + 10 * 10 + 16);
  EXPECT_TRUE(f.matches(f.presenter->currentSurface(), kMode, {0, 0, 4, 4}));
  // Pixel (20,20) lies outside both copied rectangles. Its byte 0 is still 21 from seed 1 while
  // VRAM now holds 27, which shows that the copy was partial.
  EXPECT_FALSE(f.matches(f.presenter->currentSurface(), kMode, {20, 20, 1, 1}));
  auto [frames, complete] = f.presenter->dirtyLog()->frames(0);
  ASSERT_EQ(frames.size(), 3u);
  // The log keeps the rectangle the guest sent, although this present copied the whole mode.
  EXPECT_EQ(frames[1].rects, std::vector<Rect>({{5, 5, 10, 10}}));
}

// The guest turning its head off: no surfaces, no size, the runner told; a present of the old
// mode afterwards on the queue is dropped rather than bringing the surfaces back.
TEST(VDisplayPresenter, HeadOffDropsSurfacesAndTellsTheRunner) {
  PresenterFixture f(true);
  int disabled = 0;
  f.presenter->onDisabled = [&] { ++disabled; };
  f.fill(kMode, 1);
  f.presenter->vdisplayModeChanged(kMode);
  f.presenter->vdisplayPresent(kMode, f.vram.data(), {{0, 0, 40, 30}});
  f.presenter->flush();
  ASSERT_NE(f.presenter->currentSurface(), nullptr);
  f.presenter->vdisplayModeChanged(std::nullopt);
  // There is no flush() between the mode change and this check, so onDisabled has to have run
  // before vdisplayModeChanged() returns, even on the asynchronous path.
  EXPECT_EQ(disabled, 1);
  EXPECT_EQ(f.presenter->currentSurface(), nullptr);
  EXPECT_EQ(f.presenter->currentSize(), std::nullopt);
  EXPECT_EQ(f.presenter->snapshot(), std::nullopt);
  f.presenter->vdisplayPresent(kMode, f.vram.data(), {{0, 0, 4, 4}});
  f.presenter->flush();
  EXPECT_EQ(f.presenter->currentSurface(), nullptr);
  // The flush above lets the queue reach the late present first. The count stays at 1 because a
  // dropped present is not counted.
  EXPECT_EQ(f.presenter->presents(), 1);
}

TEST(VDisplayPresenter, MergeRectsTable) {
  using L = std::vector<Rect>;
  // The rows cover a new rectangle that swallows an old one while the rest keep their order, a new
  // one already covered by the list, which adds nothing, and a duplicate within the added list,
  // which is stored once.
  struct Case {
    L into, add, result;
  } cases[] = {
      {{{10, 10, 5, 5}, {200, 200, 5, 5}}, {{0, 0, 100, 100}}, {{200, 200, 5, 5}, {0, 0, 100, 100}}},
      {{{200, 200, 5, 5}, {0, 0, 100, 100}}, {{20, 20, 5, 5}}, {{200, 200, 5, 5}, {0, 0, 100, 100}}},
      {{}, {{1, 1, 2, 2}, {1, 1, 2, 2}}, {{1, 1, 2, 2}}},
  };
  // Each case is copied because mergeRects() changes its second argument in place.
  for (auto c : cases) {
    VDisplayPresenter::mergeRects(c.add, c.into);
    EXPECT_EQ(c.into, c.result);
  }
  L list;
  for (int i = 0; i < 64; ++i) VDisplayPresenter::mergeRects({{i * 10, 5, 2, 2}}, list);
  EXPECT_EQ(list.size(), 64u);
  // The list holds 64 separate rectangles, and the 65th collapses it into one bounding box. The
  // last of the row ends at x = 63 * 10 + 2 = 632, and y runs from 5 to 701, which gives a height
  // of 696.
  VDisplayPresenter::mergeRects({{3, 700, 1, 1}}, list);
  EXPECT_EQ(list, L({{0, 5, 632, 696}}));
}

TEST(VDisplayPresenter, SurfaceFailureDropsQueuedPresentsUntilTheNextMode) {
  PresenterFixture f(true);
  f.fill(kMode, 1);
  // The failure is armed before the mode change so that the first attempt to create a surface hits
  // it. The asynchronous present that follows does not try again.
  surface::IOSurface::failNextCreations(1);
  f.presenter->vdisplayModeChanged(kMode);
  f.presenter->vdisplayPresent(kMode, f.vram.data(), {{0, 0, 1, 1}});
  f.presenter->flush();
  EXPECT_TRUE(f.delivered.empty());
  EXPECT_FALSE(f.presenter->snapshot());
  // The size is known even though there is no surface to show, so a caller cannot take a size as
  // proof that a snapshot exists.
  EXPECT_EQ(f.presenter->currentSize(), (std::pair{40, 30}));
  f.presenter->vdisplayModeChanged(std::nullopt);
  EXPECT_FALSE(f.presenter->currentSize());
  f.presenter->vdisplayModeChanged(kMode);
  f.presenter->vdisplayPresent(kMode, f.vram.data(), {{0, 0, 1, 1}});
  f.presenter->flush();
  ASSERT_EQ(f.delivered.size(), 1u);
  auto image = f.presenter->snapshot();
  ASSERT_TRUE(image);
  // The snapshot keeps the padded rows, 192 * 30 = 5760 bytes. Byte 3 is the alpha of the first
  // pixel, which is 0 in VRAM.
  EXPECT_EQ(image->bytes.size(), 192u * 30);
  EXPECT_EQ(image->bytes[3], 255);
}

// Unlike the queued path, a synchronous present makes the missing surface itself. That surface is
// empty, so the 1x1 rectangle still leads to a copy of the whole mode.
TEST(VDisplayPresenter, SynchronousPathRetriesSurfaceCreation) {
  PresenterFixture f;
  f.fill(kMode, 1);
  surface::IOSurface::failNextCreations(1);
  f.presenter->vdisplayModeChanged(kMode);
  EXPECT_FALSE(f.presenter->currentSurface());
  f.presenter->vdisplayPresent(kMode, f.vram.data(), {{0, 0, 1, 1}});
  ASSERT_EQ(f.delivered.size(), 1u);
  EXPECT_TRUE(f.matches(f.delivered[0].surface, kMode, {0, 0, 40, 30}));
}

TEST(VDisplayPresenter, PresentsDuringOneCopyDrainOnce) {
  PresenterFixture f(true);
  f.fill(kMode, 1);
  f.presenter->vdisplayModeChanged(kMode);
  // Block the queue's first drain in onSurface so later presents pile up behind it.
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  int calls = 0;
  // This replaces the fixture's callback, so delivered stays empty here. The second call does not
  // block, because release is already true when it tests the predicate.
  f.presenter->onSurface = [&](const VDisplayPresenter::Surface&, int, int) {
    std::unique_lock g(m);
    ++calls;
    cv.notify_all();
    cv.wait(g, [&] { return release; });
  };
  f.presenter->vdisplayPresent(kMode, f.vram.data(), {{0, 0, 1, 1}});
  {
    std::unique_lock g(m);
    // Waiting for the first call makes sure that its drain has already taken the first rectangle.
    // Otherwise some of the next 100 presents could join it and the counts would vary.
    cv.wait(g, [&] { return calls == 1; });
  }
  for (int i = 0; i < 100; ++i) f.presenter->vdisplayPresent(kMode, f.vram.data(), {{i % 40, 0, 1, 1}});
  {
    std::lock_guard g(m);
    release = true;
  }
  cv.notify_all();
  f.presenter->flush();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(f.presenter->presents(), 2);
  // frames(1) leaves out the first frame, so what remains is the single drain that took all 100
  // presents.
  auto frames = f.presenter->dirtyLog()->frames(1).first;
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].rects.size(), 40u);  // the 100 presents' rectangles, merged
}

// Drawing time of drained presents, as the clock moves while the surface is handed on: one line
// per 120, then a fresh window. The synchronous path is not measured.
TEST(VDisplayPresenter, CopyStatisticsLinePer120DrainedPresents) {
  for (bool async : {true, false}) {
    PresenterFixture f(async);
    std::vector<std::string> lines;
    f.presenter->setCopyStats(
        std::make_unique<VDisplayCopyStats>(base::Logger::toLines([&](const std::string& l) { lines.push_back(l); })));
    f.fill(kMode, 1);
    f.presenter->vdisplayModeChanged(kMode);
    uint64_t copyTime = ms;
    // The clock moves inside the callback, so the measured time is exactly what the test chooses
    // and includes handing the surface on.
    f.presenter->onSurface = [&](const VDisplayPresenter::Surface&, int, int) { f.clock.advance(copyTime); };
    for (int i = 0; i < 2 * VDisplayCopyStats::linesEvery; ++i) {
      // One slow present falls in the first window: (119 * 1 + 5) / 120 gives a mean of 1.03 ms
      // with a maximum of 5.00. The second window must show 1.00 for both, so the maximum is reset
      // too.
      copyTime = i == 50 ? 5 * ms : ms;
      f.presenter->vdisplayPresent(kMode, f.vram.data(), {{i % 40, 0, 1, 1}});
      // Flushing after each present keeps them from being merged into one drain, which would leave
      // fewer than 240 samples.
      f.presenter->flush();
    }
    if (!async) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[vdisplay-copy] n=120 kopya=1.03/5.00ms (sunum iş parçacığı)");
    EXPECT_EQ(lines[1], "[vdisplay-copy] n=120 kopya=1.00/1.00ms (sunum iş parçacığı)");
  }
}

TEST(VDisplayPresenter, AsyncPresentOfAnOldModeIsDropped) {
  PresenterFixture f(true);
  f.fill(kMode, 1);
  f.presenter->vdisplayModeChanged(kMode);
  Mode other = kMode;
  // Size, stride and format still match, so a difference in the offset alone is enough to make a
  // present stale.
  other.offset = 0;
  f.presenter->vdisplayPresent(other, f.vram.data(), {{0, 0, 1, 1}});
  f.presenter->flush();
  EXPECT_EQ(f.presenter->presents(), 0);
  EXPECT_TRUE(f.delivered.empty());
}

TEST(VDisplayPresenter, HoldKeepsBlackFramesBackUntilContentOrExpiry) {
  for (bool content : {true, false}) {
    SCOPED_TRACE(content);
    PresenterFixture f;
    f.presenter->setModeChangeHold(2.0);
    f.fill(kMode, 1);
    f.presenter->vdisplayModeChanged(kMode);  // first mode: arms nothing
    f.presenter->vdisplayPresent(kMode, f.vram.data(), {{0, 0, 40, 30}});
    ASSERT_EQ(f.delivered.size(), 1u);
    Mode next{64, 16, 256, VDisplayPCI::formatXR24, 0};
    f.black(next);
    f.presenter->vdisplayModeChanged(next);
    f.clock.advance(100 * ms);
    f.presenter->vdisplayPresent(next, f.vram.data(), {{0, 0, 64, 16}});
    f.presenter->vdisplayPresent(next, f.vram.data(), {{0, 0, 64, 16}});
    EXPECT_EQ(f.delivered.size(), 1u);
    // Both black presents are counted as held, but they share one scheduled expiry.
    EXPECT_EQ(f.presenter->heldPresents(), 2);
    ASSERT_EQ(f.expiries.size(), 1u);
    // The hold runs from the mode change and not from the first black frame: 2000 ms less the 100
    // ms already gone leaves 1900.
    EXPECT_EQ(f.expiries[0].first, 1900 * ms);
    if (content) {
      f.fill(next, 3);
      f.clock.advance(200 * ms);
      f.presenter->vdisplayPresent(next, f.vram.data(), {{0, 0, 1, 1}});
      // Content arrives 100 + 200 = 300 ms after the mode change and ends the hold at once, with
      // two presents held and no timeout.
      EXPECT_EQ(f.ended, std::vector<ModeChangeHold::Ended>({{2, 300, false}}));
      f.expiries[0].second();  // the expiry of a finished hold does nothing
      EXPECT_EQ(f.delivered.size(), 2u);
    } else {
      f.clock.advance(1900 * ms);
      f.expiries[0].second();
      EXPECT_EQ(f.ended, std::vector<ModeChangeHold::Ended>({{2, 2000, true}}));
      // Two presents were held back, yet the expiry hands on one surface, the current one.
      ASSERT_EQ(f.delivered.size(), 2u);
      EXPECT_EQ(f.delivered[1].surface, f.presenter->currentSurface());
      EXPECT_EQ(f.delivered[1].width, 64);
    }
  }
}

}  // namespace
}  // namespace davoz
