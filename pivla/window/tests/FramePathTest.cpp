// Guest frames from the frame sink to the view on both roads, the frame pool, and what
// the view does with sizes and suspended presentation.
#include "pivla/window/FramePool.h"
#include "pivla/window/GuestCursor.h"
#include "pivla/window/tests/FakeFrameObserver.h"
#include "pivla/window/tests/FakeFramePacing.h"
#include "pivla/window/tests/WindowTestSupport.h"
#include "platform/graphics/ImageIO.h"
#include "platform/ui/Animation.h"
#include "vmm/display/vdisplay/tests/VDisplayRig.h"
#include "vmm/input/PointerMapping.h"
#include "vmm/machine/HVPerf.h"

namespace pivla::windowtest {
namespace {

// {blue, green, red} of the view's picture at (x, y).
std::array<uint8_t, 3> shown(const GuestView& view, int x, int y) {
  auto image = view.screen->currentImage();
  if (!image) return {0, 0, 0};
  auto p = image->pixel(x, y);
  return {p[0], p[1], p[2]};
}

class FramePathTest : public WindowTest {};

// With the run's counters on, every draw of the guest's picture in the window is one "drawn"
// sample and every input event handed to a guest device one "input" sample; with them off,
// neither is timed.
TEST_F(FramePathTest, TheWindowTimesItsDrawsAndItsInputIntoTheRunsCounters) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "on" : "off");
    davoz::HVPerf::Counters perf(on);
    GuestWindow::Info info;
    info.perf = &perf;
    open({}, false, info);
    perf.drawn().takeTotals();
    perf.input().takeTotals();
    const uint64_t drawsBefore = parts.view->screen->layer()->drawCount();
    deliver(frame(64, 32, 9, 2, 3), 64, 32);
    loop.runUntilIdle();
    ui::NSApplication::shared().pump();
    const uint64_t draws = parts.view->screen->layer()->drawCount() - drawsBefore;
    ASSERT_GT(draws, 0u) << "the picture was drawn";
    const auto drawn = perf.drawn().takeTotals();
    EXPECT_EQ(drawn.count, on ? int64_t(draws) : 0);
    if (on) {
      EXPECT_GT(drawn.maxNs, 0u);
    }

    log->clear();
    driver.hostKey(30, true, 0, "a");
    driver.hostKey(30, false, 0, "a");
    driver.click(*parts.view, {100, 100});
    driver.scroll(*parts.view, {100, 100}, 0, 3);
    ASSERT_GE(log->lines.size(), 5u) << "two keys, a press and a release, a wheel step";
    EXPECT_EQ(perf.input().takeTotals().count, on ? int64_t(log->lines.size()) : 0);
    // The next round opens a window of its own.
    frameSink->stop();
    for (auto& w : ui::NSWindow::allWindows()) w->orderOut();
    ui::NSApplication::shared().pump();
    parts = {};
  }
}

TEST_F(FramePathTest, ABurstOfFramesMakesOneHopAndShowsTheLast) {
  open();
  int contents = 0;
  parts.view->onContents = [&](const GuestView::Contents&) { ++contents; };
  for (int i = 0; i < 100; ++i) deliver(frame(64, 32, uint8_t(i), 2, 3), 64, 32);
  EXPECT_EQ(parts.handoff->hops.load(), 1u);
  EXPECT_EQ(contents, 0);  // nothing before the main queue runs
  loop.runUntilIdle();
  EXPECT_EQ(contents, 1);
  EXPECT_EQ(shown(*parts.view, 10, 10), (std::array<uint8_t, 3>{99, 2, 3}));
  // The ignored byte became opaque on the way.
  EXPECT_EQ(parts.view->screen->currentImage()->pixel(0, 0)[3], 255);
}

// The picture's layer samples with the fit's filter: nearest at a whole scale, linear between
// whole scales, trilinear when the guest is shown smaller than its pixels.
TEST_F(FramePathTest, TheFitsFilterReachesThePicturesLayer) {
  auto view = GuestView::make(CGRect(0, 0, 960, 540));  // backing 1: the test screen's
  struct Case {
    int guestW, guestH;
    const char* magnification;
    const char* minification;
  } cases[] = {
      {960, 540, ui::kCAFilterNearest, ui::kCAFilterNearest},
      {1920, 1080, ui::kCAFilterLinear, ui::kCAFilterTrilinear},
      {640, 400, ui::kCAFilterLinear, ui::kCAFilterLinear},
      {480, 270, ui::kCAFilterNearest, ui::kCAFilterNearest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.guestW) + "x" + std::to_string(c.guestH));
    view->setContents(ui::NSImage::filled(c.guestW, c.guestH, ui::NSColor::black()));
    EXPECT_EQ(view->screen->layer()->magnificationFilter, c.magnification);
    EXPECT_EQ(view->screen->layer()->minificationFilter, c.minification);
  }
}

// A guest size that changes while the window animates (a resize, the full-screen move) puts the
// picture in its new place at once: the fit is never animated.
TEST_F(FramePathTest, TheFitIsAppliedAtOnceInsideAnAnimation) {
  auto view = GuestView::make(CGRect(0, 0, 960, 540));
  view->setContents(ui::NSImage::filled(960, 540, ui::NSColor::black()));
  ASSERT_EQ(view->screen->presentationFrame(), CGRect(0, 0, 960, 540));
  ui::NSAnimationContext::runAnimationGroup([&](ui::NSAnimationContext& context) {
    context.duration = 1;
    view->setContents(ui::NSImage::filled(480, 480, ui::NSColor::black()));
  });
  EXPECT_EQ(view->screen->frame(), CGRect(210, 0, 540, 540));
  EXPECT_EQ(view->screen->presentationFrame(), CGRect(210, 0, 540, 540));
}

TEST_F(FramePathTest, ShortEmptyAndOverflowingFramesAreDroppedBeforeAnyoneLooksAtThem) {
  auto watcher = std::make_shared<FakeFrameObserver>();
  const int& watched = watcher->frames;
  windowHooks.frames = watcher;
  open();
  const auto px = frame(16, 16, 1, 2, 3);
  struct Case {
    const char* name;
    std::span<const uint8_t> pixels;
    int w, h;
  } cases[] = {
      {"one byte short", std::span<const uint8_t>(px).first(px.size() - 1), 16, 16},
      {"zero by zero", std::span<const uint8_t>(px), 0, 0},
      {"negative width", std::span<const uint8_t>(px), -16, 16},
      {"no pixels", std::span<const uint8_t>(), 16, 16},
      {"size overflows", std::span<const uint8_t>(px), 1 << 30, 1 << 30},
  };
  for (auto& c : cases) {
    deliver(c.pixels, c.w, c.h);
    EXPECT_EQ(parts.handoff->hops.load(), 0u) << c.name;
  }
  EXPECT_EQ(watched, 0);
  loop.runUntilIdle();
  EXPECT_EQ(parts.view->screen->currentImage(), nullptr);
  deliver(px, 16, 16);
  EXPECT_EQ(watched, 1);
}

TEST_F(FramePathTest, SurfaceRoadShowsTheFrameAndItsSnapshot) {
  open({}, true);
  ASSERT_NE(parts.presenter, nullptr);
  deliver(frame(40, 30, 10, 20, 30), 40, 30);
  loop.runUntilIdle();
  ASSERT_TRUE(parts.view->currentContents);
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<surface::IOSurface>>(parts.view->currentContents->contents));
  EXPECT_EQ(shown(*parts.view, 39, 29), (std::array<uint8_t, 3>{10, 20, 30}));
  // The surface on screen is in use, so the presenter writes the next frame elsewhere.
  auto first = std::get<std::shared_ptr<surface::IOSurface>>(parts.view->currentContents->contents);
  EXPECT_TRUE(first->isInUse());
  EXPECT_EQ(first->value(davoz::FrameSurfacePresenter::colorSpaceKey), "kCGColorSpaceSRGB");
  deliver(frame(40, 30, 1, 1, 1), 40, 30);
  loop.runUntilIdle();
  auto second = std::get<std::shared_ptr<surface::IOSurface>>(parts.view->currentContents->contents);
  EXPECT_NE(first, second);
  EXPECT_FALSE(first->isInUse());
  EXPECT_EQ(shown(*parts.view, 0, 0), (std::array<uint8_t, 3>{1, 1, 1}));
}

TEST_F(FramePathTest, ParavirtualDisplayFramesReachTheViewAndTakePriority) {
  open({}, true);
  auto presenter = std::make_shared<davoz::VDisplayPresenter>(false);
  GuestWindow::hookVDisplayPresenter(presenter, parts.view, *parts.handoff);
  // The guest sets a 64x48 mode and draws into its VRAM.
  auto mode = davoz::VDisplayPCI::Mode::validated(64, 48, 64 * 4, davoz::VDisplayPCI::formatXR24, 0);
  ASSERT_TRUE(mode);
  std::vector<uint8_t> vram = frame(64, 48, 50, 60, 70);
  presenter->vdisplayModeChanged(*mode);
  presenter->vdisplayPresent(*mode, vram.data(), {{0, 0, 64, 48}});
  loop.runUntilIdle();
  EXPECT_EQ(parts.view->guestW, 64);
  EXPECT_EQ(shown(*parts.view, 63, 47), (std::array<uint8_t, 3>{50, 60, 70}));
  ASSERT_TRUE(presenter->currentSize());
  // While it shows, frames of the other roads are not shown.
  deliver(frame(40, 30, 1, 2, 3), 40, 30);
  loop.runUntilIdle();
  EXPECT_EQ(parts.view->guestW, 64);
  EXPECT_EQ(shown(*parts.view, 0, 0), (std::array<uint8_t, 3>{50, 60, 70}));
  // The head off: the other roads show again.
  presenter->vdisplayModeChanged(std::nullopt);
  deliver(frame(40, 30, 1, 2, 3), 40, 30);
  loop.runUntilIdle();
  EXPECT_EQ(parts.view->guestW, 40);
}

TEST_F(FramePathTest, UnderTheBatterySaverParavirtualFramesAreShownNoCloserThanItsInterval) {
  open({}, true);
  auto presenter = std::make_shared<davoz::VDisplayPresenter>(false);
  GuestWindow::hookVDisplayPresenter(presenter, parts.view, *parts.handoff, std::make_shared<FakeFramePacing>(1.0 / 30));
  auto mode = davoz::VDisplayPCI::Mode::validated(16, 16, 16 * 4, davoz::VDisplayPCI::formatXR24, 0);
  ASSERT_TRUE(mode);
  presenter->vdisplayModeChanged(*mode);
  int shownCount = 0;
  parts.view->onContents = [&](const GuestView::Contents&) { ++shownCount; };
  std::vector<uint8_t> vram;
  // A frame every 10 ms for 200 ms: with a 33 ms interval about six are shown, each the newest.
  for (int i = 1; i <= 20; ++i) {
    vram = frame(16, 16, uint8_t(i), 0, 0);
    presenter->vdisplayPresent(*mode, vram.data(), {{0, 0, 16, 16}});
    loop.advance(0.01);
    ui::NSApplication::shared().pump();
  }
  loop.advance(0.05);
  ui::NSApplication::shared().pump();
  EXPECT_GE(shownCount, 5);
  EXPECT_LE(shownCount, 8);
  EXPECT_EQ(shown(*parts.view, 0, 0)[0], 20) << "the last frame is shown once the interval has passed";
}

TEST_F(FramePathTest, WithoutTheBatterySaverEveryParavirtualFrameIsShown) {
  open({}, true);
  auto presenter = std::make_shared<davoz::VDisplayPresenter>(false);
  GuestWindow::hookVDisplayPresenter(presenter, parts.view, *parts.handoff, std::make_shared<FakeFramePacing>(0.0));
  auto mode = davoz::VDisplayPCI::Mode::validated(16, 16, 16 * 4, davoz::VDisplayPCI::formatXR24, 0);
  ASSERT_TRUE(mode);
  presenter->vdisplayModeChanged(*mode);
  int shownCount = 0;
  parts.view->onContents = [&](const GuestView::Contents&) { ++shownCount; };
  std::vector<uint8_t> vram = frame(16, 16, 1, 0, 0);
  for (int i = 0; i < 10; ++i) {
    presenter->vdisplayPresent(*mode, vram.data(), {{0, 0, 16, 16}});
    loop.advance(0.01);
  }
  EXPECT_EQ(shownCount, 10);
}

class VDisplayHookupTest : public FramePathTest {
 protected:
  void attach() {
    open({}, true);
    presenter = std::make_shared<davoz::VDisplayPresenter>(false);
    GuestWindow::hookVDisplayPresenter(presenter, parts.view, *parts.handoff);
    GuestWindow::attachVDisplayDevice(presenter, rig.device, parts.view, guestCursor);
    loop.runUntilIdle();
  }
  bool black() {
    auto image = parts.view->screen->currentImage();
    if (!image || image->width() != 640 || image->height() != 480) return false;
    auto p = image->pixel(320, 240);
    return p[0] == 0 && p[1] == 0 && p[2] == 0;
  }

  davoz::vdtest::Rig rig;
  std::shared_ptr<davoz::VDisplayPresenter> presenter;
};

TEST_F(VDisplayHookupTest, AGuestThatTurnsItsDisplayOffGetsABlackWindowTwoSecondsLater) {
  attach();
  rig.apply(1, 640, 480, 640 * 4);
  rig.slot(0, 0, 0, 0, 640, 480);
  std::memset(rig.device->vram(), 0x80, 640 * 480 * 4);
  rig.write(davoz::VDisplayPCI::Reg::doorbell, 1);
  loop.runUntilIdle();
  ASSERT_FALSE(black());
  testing::internal::CaptureStderr();
  rig.apply(0, 640, 480, 640 * 4);
  loop.advance(1.9);
  EXPECT_FALSE(black());
  loop.advance(0.2);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(black());
  EXPECT_NE(err.find("[görüntü] konuk ekranı kapattı (güç tasarrufu); pencere siyah, fare/klavye ile uyanır\n"),
            std::string::npos)
      << err;
}

TEST_F(VDisplayHookupTest, ADisplayBackWithinTwoSecondsShowsNoBlack) {
  attach();
  // Grey in VRAM, so that any picture of the device itself is not black.
  std::memset(rig.device->vram(), 0x80, 640 * 480 * 4);
  rig.apply(1, 640, 480, 640 * 4);
  rig.slot(0, 0, 0, 0, 640, 480);
  rig.write(davoz::VDisplayPCI::Reg::doorbell, 1);
  loop.runUntilIdle();
  rig.apply(0, 640, 480, 640 * 4);
  loop.advance(1.0);
  rig.apply(1, 640, 480, 640 * 4);
  testing::internal::CaptureStderr();
  loop.advance(1.5);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(black());
  EXPECT_EQ(err.find("konuk ekranı kapattı"), std::string::npos) << err;
}

TEST_F(VDisplayHookupTest, TheHardwareCursorBecomesTheHostCursor) {
  attach();
  // A 2 x 2 cursor: opaque red, half-transparent green, clear, opaque white (blue-green-red-alpha).
  const uint8_t pixels[] = {0, 0, 255, 255, 0, 255, 0, 128, 0, 0, 0, 0, 255, 255, 255, 255};
  std::memcpy(rig.device->vram() + davoz::VDisplayPCI::cursorOffset, pixels, sizeof pixels);
  using Reg = davoz::VDisplayPCI::Reg;
  rig.write(Reg::cursorCtrl, 1);
  rig.write(Reg::cursorSize, 0x00020002);
  rig.write(Reg::cursorHot, 0x00010001);
  rig.write(Reg::cursorCommit, 1);
  loop.runUntilIdle();
  EXPECT_TRUE(guestCursor->hasImage());
}

TEST(CursorPNG, TheGuestsPixelsBecomeAPNGOfTheirSizeAndColours) {
  const uint8_t pixels[] = {0, 0, 255, 255, 0, 255, 0, 128, 0, 0, 0, 0, 255, 255, 255, 255};
  auto png = GuestWindow::cursorPNG(pixels, 2, 2);
  ASSERT_TRUE(png);
  auto source = graphics::CGImageSource::createWithData(*png);
  ASSERT_TRUE(source);
  auto image = source->createImageAtIndex(0);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->width(), 2);
  ASSERT_EQ(image->height(), 2);
  auto px = [&](int x, int y) {
    auto row = image->pixels().data() + size_t(y) * size_t(image->bytesPerRow());
    return std::array<uint8_t, 4>{row[x * 4], row[x * 4 + 1], row[x * 4 + 2], row[x * 4 + 3]};
  };
  // Decoded pictures are premultiplied blue-green-red-alpha.
  EXPECT_EQ(px(0, 0), (std::array<uint8_t, 4>{0, 0, 255, 255}));
  EXPECT_EQ(px(1, 0)[3], 128);
  EXPECT_NEAR(px(1, 0)[1], 128, 1);
  EXPECT_EQ(px(0, 1)[3], 0);
  EXPECT_EQ(px(1, 1), (std::array<uint8_t, 4>{255, 255, 255, 255}));
  struct Case {
    size_t bytes;
    int w, h;
  } refused[] = {{16, 0, 2}, {16, 2, -1}, {15, 2, 2}, {0, 1, 1}};
  for (const auto& c : refused) {
    EXPECT_FALSE(GuestWindow::cursorPNG(std::span<const uint8_t>(pixels, c.bytes), c.w, c.h))
        << c.bytes << " " << c.w << "x" << c.h;
  }
}

TEST_F(FramePathTest, SuspendedPresentationKeepsOnlyTheNewestFrame) {
  open();
  deliver(frame(8, 8, 1, 1, 1), 8, 8);
  loop.runUntilIdle();
  parts.view->setPresentationSuspended(true);
  for (uint8_t v : {10, 20, 30}) {
    deliver(frame(8, 8, v, v, v), 8, 8);
    loop.runUntilIdle();
  }
  EXPECT_EQ(shown(*parts.view, 0, 0), (std::array<uint8_t, 3>{1, 1, 1}));
  EXPECT_EQ(parts.view->gate.dropped(), 2);  // 10 replaced by 20, 20 by 30
  parts.view->setPresentationSuspended(false);
  EXPECT_EQ(shown(*parts.view, 0, 0), (std::array<uint8_t, 3>{30, 30, 30}));
}

TEST_F(FramePathTest, ANewGuestSizeUpdatesThePointerLayoutBeforeTheController) {
  // A layout for an 800x600 monitor, the right half of the desktop, while the window still shows
  // the old size: it applies only once the store knows the new one.
  auto store = std::make_shared<davoz::PointerLayoutStore>(true);
  store->set(davoz::PointerLayout{{0, 0, 1600, 600}, {800, 0, 800, 600}});
  store->setDisplayed(1280, 800);
  GuestWindow::Info info;
  info.pointerLayout = store;
  open({}, false, std::move(info));
  std::vector<std::string> order;
  parts.view->onGuestSizeChange = [&](int w, int h) {
    // The pointer layout already knows the new size: the bottom right corner maps to the centre
    // of the monitor's last pixel, not to the end of the range.
    auto p = store->map(1, 1);
    order.push_back(std::to_string(w) + "x" + std::to_string(h) + " " + std::to_string(p.x));
  };
  deliver(frame(800, 600, 0, 0, 0), 800, 600);
  loop.runUntilIdle();
  deliver(frame(800, 600, 0, 0, 0), 800, 600);
  loop.runUntilIdle();
  EXPECT_EQ(order, (std::vector<std::string>{"800x600 32757"}));
  EXPECT_EQ(parts.view->guestW, 800);
  EXPECT_EQ(parts.view->guestH, 600);
}

TEST(FramePoolTest, KeepsFourBuffersOfOneLengthAndDropsTheRest) {
  FramePool pool;
  std::vector<std::vector<uint8_t>> taken;
  for (int i = 0; i < 5; ++i) taken.push_back(pool.take(100));
  for (auto& b : taken) pool.give(std::move(b), 100);
  EXPECT_EQ(pool.cached(), 4u);  // the fifth was freed
  // A new length drops the cache; a late buffer of the old length is freed, not kept.
  auto fresh = pool.take(200);
  EXPECT_EQ(fresh.size(), 200u);
  EXPECT_EQ(pool.cached(), 0u);
  pool.give(std::vector<uint8_t>(100), 100);
  EXPECT_EQ(pool.cached(), 0u);
  pool.give(std::move(fresh), 200);
  EXPECT_EQ(pool.cached(), 1u);
}

TEST_F(FramePathTest, ImageRoadBuffersReturnToThePool) {
  open();
  for (int i = 0; i < 3; ++i) {
    deliver(frame(20, 10, 1, 1, 1), 20, 10);
    loop.runUntilIdle();
  }
  // The images shown and replaced gave their buffers back.
  EXPECT_EQ(parts.handoff->pool->size(), 800u);
  EXPECT_GE(parts.handoff->pool->cached(), 1u);
}

}  // namespace
}  // namespace pivla::windowtest
