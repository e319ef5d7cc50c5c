/*
 * Steps the presenter by hand through submits, drains and hold expiries. The fixture's hooks
 * collect the work the presenter schedules; a test then runs it through runDrains, or calls a
 * stored expiry itself after moving the test clock. Frames and ended holds are recorded in `shown`
 * and `ended`, and the tests compare these records and the presenter's counters with what they
 * submitted.
 */
#include <gtest/gtest.h>

#include "vmm/display/vdisplay/FrameSurfacePresenter.h"
#include "vmm/display/vdisplay/tests/Millis.h"

namespace davoz {
namespace {

using vdisplaytest::ms;

struct SurfacePresenterFixture {
  SurfacePresenterFixture() : p(std::make_shared<FrameSurfacePresenter>("kCGColorSpaceSRGB", clock)) {
    p->schedule = [this](std::function<void()> work) { drains.push_back(std::move(work)); };
    p->scheduleAfter = [this](uint64_t delay, std::function<void()> work) {
      expiries.push_back({delay, std::move(work)});
    };
    p->onPresent = [this](const FrameSurfacePresenter::Frame& f) {
      shown.push_back(f);
      return true;
    };
    p->onHoldEnded = [this](int held, int msec, bool timedOut) {
      ended.push_back({held, msec, timedOut});
    };
  }
  void runDrains() {
    // Work that schedules more work adds to the emptied `drains`, not to the list being walked, so
    // it waits for the next call.
    auto work = std::move(drains);
    drains.clear();
    for (auto& w : work) w();
  }
  std::vector<uint8_t> picture(int w, int h, uint8_t value) {
    return std::vector<uint8_t>(size_t(w) * h * 4, value);
  }

  // Declared before `p` because the constructor passes it to `p`, and members are built in
  // declaration order.
  base::TestClock clock;
  std::shared_ptr<FrameSurfacePresenter> p;
  std::vector<std::function<void()>> drains;
  std::vector<std::pair<uint64_t, std::function<void()>>> expiries;
  std::vector<FrameSurfacePresenter::Frame> shown;
  std::vector<ModeChangeHold::Ended> ended;
};

TEST(FrameSurfacePresenter, FourSubmitsBeforeADrainPresentOnce) {
  SurfacePresenterFixture f;
  auto px = f.picture(8, 8, 7);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(f.p->submitPixels(px.data(), 8, 8, 32));
  // One drain serves all four submits, which gives 1 presented and 3 coalesced.
  ASSERT_EQ(f.drains.size(), 1u);
  f.runDrains();
  EXPECT_EQ(f.p->presented(), 1);
  EXPECT_EQ(f.p->coalesced(), 3);
  EXPECT_LE(f.p->surfaceCount(), 4);
  auto image = f.p->snapshot();
  ASSERT_TRUE(image);
  EXPECT_EQ(image->bytes[0], 7);
  EXPECT_EQ(image->bytes[3], 255);  // alpha forced
  EXPECT_EQ(image->colorSpace, "kCGColorSpaceSRGB");
}

TEST(FrameSurfacePresenter, DropsWhenEverySurfaceIsInUse) {
  SurfacePresenterFixture f;
  auto px = f.picture(8, 8, 1);
  // The window server shows each presented frame and keeps reading it.
  f.p->onPresent = [&](const FrameSurfacePresenter::Frame& fr) {
    fr.surface->incrementUseCount();
    f.shown.push_back(fr);
    return true;
  };
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(f.p->submitPixels(px.data(), 8, 8, 32));
    f.runDrains();
  }
  EXPECT_EQ(f.p->surfaceCount(), 4);
  // The hook above left a use count on all four surfaces, so no surface is free to fill: the
  // submit returns false and counts as dropped. Releasing a single one is enough for the next
  // submit.
  EXPECT_FALSE(f.p->submitPixels(px.data(), 8, 8, 32));
  EXPECT_EQ(f.p->dropped(), 1);
  f.shown[0].surface->decrementUseCount();
  EXPECT_TRUE(f.p->submitPixels(px.data(), 8, 8, 32));  // the next one tries again
}

TEST(FrameSurfacePresenter, InvalidInputsAndSizeChanges) {
  SurfacePresenterFixture f;
  auto px = f.picture(8, 8, 1);
  // A row of 8 pixels needs 8 * 4 = 32 bytes, so a stride of 31 is refused. Bad arguments leave
  // dropped() at 0, unlike a lack of surfaces.
  EXPECT_FALSE(f.p->submitPixels(px.data(), 8, 8, 31));
  EXPECT_FALSE(f.p->submitPixels(px.data(), 0, 8, 32));
  EXPECT_FALSE(f.p->beginFrame(0, 1));
  EXPECT_FALSE(f.p->snapshot());
  EXPECT_EQ(f.p->dropped(), 0);
  auto s = f.p->beginFrame(8, 8);
  ASSERT_TRUE(s);
  f.p->cancelFrame(s);
  f.p->cancelFrame(s);  // already free
  // A surface the presenter did not hand out must not join its pool, so the count stays 1.
  f.p->cancelFrame(surface::IOSurface::make({.width = 8, .height = 8}));
  EXPECT_EQ(f.p->surfaceCount(), 1);
  // The free 8x8 surface is not kept beside the new 16x4 one.
  f.p->beginFrame(16, 4);
  EXPECT_EQ(f.p->surfaceCount(), 1);
}

TEST(FrameSurfacePresenter, SmallCallerSurfaceIsNotReadPastItsEnd) {
  SurfacePresenterFixture f;
  f.p->setModeChangeHold(1.0);
  auto small = surface::IOSurface::make({.width = 2, .height = 2});
  f.p->submitSurface(small, 4000, 4000);
  f.runDrains();
  EXPECT_EQ(f.p->presented(), 1);
  EXPECT_FALSE(f.p->snapshot());  // smaller than its frame
}

TEST(FrameSurfacePresenter, HoldKeepsBlankFramesAcrossASizeChange) {
  for (bool content : {true, false}) {
    SCOPED_TRACE(content);
    SurfacePresenterFixture f;
    f.p->setModeChangeHold(1.0);
    auto good = f.picture(8, 8, 9);
    f.p->submitPixels(good.data(), 8, 8, 32);
    f.runDrains();
    auto black = f.picture(16, 8, 0);
    f.clock.advance(100 * ms);
    // The hold starts here, at 100 ms; the blank frame at 200 ms joins it without arming a second
    // expiry. A picture at 200 ms ends it as {2, 100, false}; otherwise the expiry run at 1100 ms
    // ends it as {2, 1000, true}.
    f.p->submitPixels(black.data(), 16, 8, 64);
    f.clock.advance(100 * ms);
    f.p->submitPixels(black.data(), 16, 8, 64);
    EXPECT_EQ(f.p->heldFrames(), 2);
    EXPECT_TRUE(f.drains.empty());
    ASSERT_EQ(f.expiries.size(), 1u);
    EXPECT_EQ(f.expiries[0].first, 1000 * ms);
    if (content) {
      auto pic = f.picture(16, 8, 3);
      f.p->submitPixels(pic.data(), 16, 8, 64);
      EXPECT_EQ(f.ended, std::vector<ModeChangeHold::Ended>({{2, 100, false}}));
    } else {
      f.clock.advance(900 * ms);
      f.expiries[0].second();
      EXPECT_EQ(f.ended, std::vector<ModeChangeHold::Ended>({{2, 1000, true}}));
    }
    f.runDrains();
    // Either way one 16-wide frame follows the good one; after a timeout it is a blank one.
    ASSERT_EQ(f.shown.size(), 2u);
    EXPECT_EQ(f.shown[1].width, 16);
  }
}

TEST(FrameSurfacePresenter, ZeroHoldPresentsBlankFrames) {
  SurfacePresenterFixture f;
  auto black = f.picture(8, 8, 0);
  f.p->submitPixels(black.data(), 8, 8, 32);
  f.runDrains();
  f.p->submitPixels(black.data(), 4, 4, 32);
  f.runDrains();
  EXPECT_EQ(f.p->presented(), 2);
  EXPECT_EQ(f.p->heldFrames(), 0);
}

}  // namespace
}  // namespace davoz
