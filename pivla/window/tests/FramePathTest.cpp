// Guest frames from the frame sink to the view on both roads, the frame pool, and what
// the view does with sizes and suspended presentation.
#include "pivla/window/FramePool.h"
#include "pivla/window/tests/WindowTestSupport.h"
#include "vmm/input/PointerMapping.h"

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

TEST_F(FramePathTest, ShortEmptyAndOverflowingFramesAreDroppedBeforeAnyoneLooksAtThem) {
  int watched = 0;
  GuestWindowController::hooks().splash = [&](std::span<const uint8_t>, int, int) { ++watched; };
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
  GuestWindow::hookVDisplayPresenter(presenter, parts.view);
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
  GuestWindow::setVDisplayPresenter(nullptr);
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
  open();
  std::vector<std::string> order;
  parts.view->onGuestSizeChange = [&](int w, int h) {
    // The pointer layout already knows the new size.
    auto p = davoz::PointerLayoutStore::shared().map(1, 1);
    order.push_back(std::to_string(w) + "x" + std::to_string(h) + " " + std::to_string(p.x));
  };
  deliver(frame(800, 600, 0, 0, 0), 800, 600);
  loop.runUntilIdle();
  deliver(frame(800, 600, 0, 0, 0), 800, 600);
  loop.runUntilIdle();
  EXPECT_EQ(order, (std::vector<std::string>{"800x600 32767"}));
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
  EXPECT_EQ(FramePool::shared().size(), 800u);
  EXPECT_GE(FramePool::shared().cached(), 1u);
}

}  // namespace
}  // namespace pivla::windowtest
