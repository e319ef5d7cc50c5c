// Title-bar drags against a scripted guest on the virtual clock: the panel moves ahead of the
// guest's lists, a drag the guest does not follow is rolled back and its spot learned, a release
// ends as the guest's drawn rects decide, and the windows the drag passes over get underlays of
// their own pixels that follow the guest's repaint once the move is committed.
#include "pivla/seamless/tests/SeamlessTestSupport.h"
#include "platform/ui/Cursor.h"
#include "vmm/display/vdisplay/VDisplayPresenter.h"

#include <regex>

namespace pivla::seamlesstest {
namespace {

using davoz::CoherencePixelRect;
using Phase = davoz::CoherenceDragPredictor::Phase;
using T = ui::NSEventType;

// 302 lies above 301 and is the guest's foreground window; its title bar is 15 px below its top.
const std::vector<GuestWin> kStack = {
    {301, 100, 80, 640, 480, 0xff0000, GuestWindowKind::app, "Not Defteri"},
    {302, 500, 300, 600, 400, 0x00ff00, GuestWindowKind::app, "Boya"},
};
constexpr int64_t kTitleX = 800, kTitleY = 315;

class CoherenceDragTest : public SeamlessTest {
 protected:
  // With a presenter's dirty log the guest's rects count as drawn once dirty frames cover them.
  void openSynced() {
    open({}, true);
    presenter = std::make_shared<davoz::VDisplayPresenter>(false);
    fakeDisplay.scaleIsBacking = true;
    fakeDisplay.shown = presenter;
    controller = CoherenceController::make(
        parts.controller,
        coherenceParts(WindowSettings::fromEnvironment({{"HV_COHERENCE_VD_GATE", "0"}, {"HV_COHERENCE_TRACE", "1"}},
                                                       "/home/test")));
  }
  void openTraced() {
    openSeamless();
    controller->switches.set(CoherenceSwitch::trace, 1);
  }

  static GuestWindowList stackList(int64_t dx302, int64_t dy302 = 0) {
    auto wins = kStack;
    wins[1].x += dx302;
    wins[1].y += dy302;
    auto l = listOf(wins, 302);
    for (auto& w : l.windows) w.process = w.id == 301 ? "notepad2.exe" : "boya.exe";
    return l;
  }
  static std::vector<GuestWin> stackAt(int64_t dx302) {
    auto wins = kStack;
    wins[1].x += dx302;
    return wins;
  }
  void startStack() {
    controller->start();
    frameWith(kStack);
    post(stackList(0));
    loop.advance(0.5);
  }
  // The guest draws its whole display: the next frame commits what the last list moved.
  void guestDraws(const std::vector<GuestWin>& wins) {
    presenter->dirtyLog()->append({{0, 0, kGuestW, kGuestH}}, coherenceUptime());
    frameWith(wins);
  }

  CGPoint screenAt(double gx, double gy) const {
    const auto& g = *controller->geometry;
    return {g.visible.minX() + gx / g.scale, g.visible.maxY() - gy / g.scale};
  }
  // A left-button event at a guest point, routed through the panel's surface view as a real
  // one (the pointer stays there, as the control FIFO's gestures leave it).
  void mouse(int64_t id, T type, double gx, double gy) {
    CoherenceTestCommands(controller).injectTestMouse(*controller->windows.at(id), type, screenAt(gx, gy));
    loop.runUntilIdle();
  }
  CoherencePixelRect panelRect(int64_t id) const {
    return controller->geometry->guestRect(controller->windows.at(id)->frame());
  }

  std::shared_ptr<davoz::VDisplayPresenter> presenter;
};

TEST_F(CoherenceDragTest, APressAndReleaseOnTheTitleBarMovesNothingAndLogsNothing) {
  openTraced();
  startStack();
  const auto before = panelRect(302);
  testing::internal::CaptureStderr();
  auto panel = controller->windows.at(302);
  // The host pointer is where the click is.
  ui::setMouseLocationForTesting(screenAt(800, 315));
  driver.click(*panel->surfaceView, CGPoint{300, 15});
  loop.advance(1.5);
  ui::setMouseLocationForTesting(std::nullopt);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("drag down id=302 p=800,315 rect=500,300 600x400 frozen=true guess=band"), std::string::npos) << err;
  EXPECT_EQ(err.find("drag release"), std::string::npos) << err;
  EXPECT_EQ(err.find("[kesintisiz]"), std::string::npos) << err;
  EXPECT_EQ(controller->dragState.drag.phase(), Phase::idle);
  EXPECT_EQ(panelRect(302), before);
}

TEST_F(CoherenceDragTest, ASpeculationTheGuestDoesNotConfirmIsRolledBackAndItsSpotLearned) {
  openTraced();
  startStack();
  testing::internal::CaptureStderr();
  mouse(302, T::leftMouseDown, kTitleX, kTitleY);
  mouse(302, T::leftMouseDragged, kTitleX + 10, kTitleY + 4);
  // Ahead of any list: the panel follows the pointer at once.
  EXPECT_EQ(panelRect(302), CoherencePixelRect(510, 304, 600, 400));
  EXPECT_EQ(controller->dragState.drag.phase(), Phase::dragging);
  ASSERT_TRUE(controller->dragState.dragTickAt);
  EXPECT_NEAR(*controller->dragState.dragTickAt - coherenceUptime(), 0.09, 1e-6);
  loop.advance(0.1);
  EXPECT_EQ(panelRect(302), CoherencePixelRect(500, 300, 600, 400)) << "back at the guest's rect";
  EXPECT_EQ(controller->dragState.drag.phase(), Phase::armed) << "the button is still down";
  mouse(302, T::leftMouseUp, kTitleX + 10, kTitleY + 4);
  mouse(302, T::leftMouseDown, kTitleX, kTitleY);
  mouse(302, T::leftMouseUp, kTitleX, kTitleY);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("drag speculate id=302"), std::string::npos) << err;
  EXPECT_NE(err.find("drag release reason=rejected"), std::string::npos) << err;
  EXPECT_NE(err.find("[kesintisiz] öngörülü sürükleme tutmadı (boya.exe 300,15): geri alındı\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("guess=no"), std::string::npos) << "the spot is learned as no title bar\n" << err;
  EXPECT_TRUE(commands().empty()) << "a drag sends the guest no command of its own";
}

TEST_F(CoherenceDragTest, AShortMoveWaitsForTheGuestAndAFollowingListEngages) {
  openTraced();
  startStack();
  testing::internal::CaptureStderr();
  mouse(302, T::leftMouseDown, kTitleX, kTitleY);
  mouse(302, T::leftMouseDragged, kTitleX + 5, kTitleY);
  EXPECT_EQ(controller->dragState.drag.phase(), Phase::armed);
  EXPECT_EQ(panelRect(302).x, 500) << "5 px do not start speculation";
  post(stackList(5));
  EXPECT_EQ(controller->dragState.drag.phase(), Phase::dragging);
  mouse(302, T::leftMouseDragged, kTitleX + 25, kTitleY);
  EXPECT_EQ(panelRect(302).x, 525) << "engaged: the panel leads the guest";
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("drag speculate"), std::string::npos) << err;
  EXPECT_NE(err.find("drag engage id=302 frozen=true"), std::string::npos) << err;
}

TEST_F(CoherenceDragTest, TheGuestsDrawnRectsDecideHowAReleaseEnds) {
  struct Case {
    const char* name;
    std::optional<int64_t> guestDx;  // where the guest draws the window after the release
    double wait;
    const char* reason;
    bool logged;
  };
  const Case cases[] = {
      {"matched", 25, 0.0, "matched", false},
      {"snapped", 60, 0.3, "snapped", true},
      {"timeout", std::nullopt, 1.1, "timeout", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    openSynced();
    startStack();
    mouse(302, T::leftMouseDown, kTitleX, kTitleY);
    mouse(302, T::leftMouseDragged, kTitleX + 5, kTitleY);
    post(stackList(5));
    ASSERT_EQ(controller->dragState.drag.phase(), Phase::dragging) << "engaged by the guest";
    mouse(302, T::leftMouseDragged, kTitleX + 25, kTitleY);
    testing::internal::CaptureStderr();
    mouse(302, T::leftMouseUp, kTitleX + 25, kTitleY);
    EXPECT_EQ(controller->dragState.drag.phase(), Phase::settling);
    EXPECT_EQ(panelRect(302).x, 525) << "placed at the final prediction";
    if (c.guestDx) {
      post(stackList(*c.guestDx));
      guestDraws(stackAt(*c.guestDx));
    }
    loop.advance(c.wait);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(controller->dragState.drag.phase(), Phase::idle);
    EXPECT_NE(err.find(std::string("drag release reason=") + c.reason), std::string::npos) << err;
    const std::string line = std::string("[kesintisiz] sürükleme tahmini bırakıldı: ") + c.reason + "\n";
    EXPECT_EQ(err.find(line) != std::string::npos, c.logged) << err;
    controller->stop(false, CoherenceController::ExitReason::user);
    controller.reset();
    loop.runUntilIdle();
  }
}

TEST_F(CoherenceDragTest, TheWindowBelowGetsAnUnderlayThatLastsUntilTheTrailSettles) {
  openSynced();
  startStack();
  testing::internal::CaptureStderr();
  mouse(302, T::leftMouseDown, kTitleX, kTitleY);
  mouse(302, T::leftMouseDragged, kTitleX + 200, kTitleY);
  loop.runUntilIdle();
  auto lower = controller->windows.at(301);
  ASSERT_TRUE(controller->underlayState.underlays.count(301));
  EXPECT_FALSE(controller->underlayState.underlays.count(302)) << "the dragged window has none";
  ASSERT_TRUE(lower->underlayView) << "shown beneath the live surface";
  const auto& ul = controller->underlayState.underlays.at(301);
  EXPECT_EQ(ul.crop, (davoz::VDisplayPCI::Rect{100, 80, 640, 480}));
  EXPECT_FALSE(ul.unknown.empty()) << "where the dragged window was";
  EXPECT_EQ(ul.color, std::optional<uint32_t>(0xff0000)) << "filled from the window's own pixels";
  auto copy = std::get<std::shared_ptr<surface::IOSurface>>(ul.contents);
  ASSERT_TRUE(copy->lock(true));
  const uint8_t* px = copy->baseAddress() + 10 * copy->bytesPerRow() + 10 * 4;
  EXPECT_EQ((uint32_t(px[2]) << 16 | uint32_t(px[1]) << 8 | px[0]), 0xff0000u);
  copy->unlock(true);
  // After a moment on screen the trail is masked out of the live surface, so the underlay shows.
  const auto maskBefore = lower->surfaceView->visibleRegion;
  loop.advance(0.03);
  EXPECT_NE(lower->surfaceView->visibleRegion, maskBefore);

  // The guest follows and draws the window at the release place: the trail settles and goes.
  mouse(302, T::leftMouseUp, kTitleX + 200, kTitleY);
  post(stackList(200));
  guestDraws(stackAt(200));
  loop.advance(1.6);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("drag underlay n=1 upper=0"), std::string::npos) << err;
  EXPECT_NE(err.find("drag trail end"), std::string::npos) << err;
  EXPECT_TRUE(controller->underlayState.underlays.empty());
  EXPECT_FALSE(lower->underlayView);
}

TEST_F(CoherenceDragTest, ACommittedMoveCopiesTheUncoveredPixelsIntoTheUnderlay) {
  openSynced();
  startStack();
  mouse(302, T::leftMouseDown, kTitleX, kTitleY);
  mouse(302, T::leftMouseDragged, kTitleX + 400, kTitleY);
  loop.runUntilIdle();
  ASSERT_TRUE(controller->underlayState.underlays.count(301));
  auto pixel = [&](int64_t gx, int64_t gy) {
    const auto& ul = controller->underlayState.underlays.at(301);
    auto s = std::get<std::shared_ptr<surface::IOSurface>>(ul.contents);
    EXPECT_TRUE(s->lock(true));
    const uint8_t* p = s->baseAddress() + (gy - ul.crop.y) * s->bytesPerRow() + (gx - ul.crop.x) * 4;
    const uint32_t rgb = uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    s->unlock(true);
    return rgb;
  };
  EXPECT_EQ(pixel(600, 350), 0x00ff00u) << "the copy holds what covered the window at the press";
  testing::internal::CaptureStderr();
  post(stackList(400));
  guestDraws(stackAt(400));
  loop.runUntilIdle();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(controller->underlayState.underlays.count(301)) << err;
  EXPECT_NE(err.find("drag ulrefresh n=1"), std::string::npos) << err;
  EXPECT_EQ(pixel(600, 350), 0xff0000u) << "the guest's repaint of the uncovered part";
  EXPECT_TRUE(controller->underlayState.underlays.at(301).refreshedSeq);
}

}  // namespace
}  // namespace pivla::seamlesstest

namespace pivla::seamlesstest {
namespace {

TEST_F(CoherenceDragTest, APacedDragMovesThePanelOncePerDisplayFrame) {
  openTraced();
  controller->switches.set(CoherenceSwitch::dragPaced, 1);
  startStack();
  mouse(302, T::leftMouseDown, kTitleX, kTitleY);
  mouse(302, T::leftMouseDragged, kTitleX + 10, kTitleY);
  ASSERT_TRUE(controller->dragState.dragLink) << "the first drag event starts the link";
  EXPECT_EQ(panelRect(302).x, 510) << "and places the panel once";
  // Drag events alone no longer move it; the next display frame does.
  CoherenceTestCommands(controller).injectTestMouse(*controller->windows.at(302), T::leftMouseDragged, screenAt(kTitleX + 30, kTitleY));
  EXPECT_EQ(panelRect(302).x, 510);
  loop.advance(1.0 / 60);
  EXPECT_EQ(panelRect(302).x, 530);
  mouse(302, T::leftMouseUp, kTitleX + 30, kTitleY);
  EXPECT_FALSE(controller->dragState.dragLink) << "the release ends the link";
}

TEST_F(CoherenceDragTest, ASecondDragEndsTheFirstTrailAndItsUnderlays) {
  openSynced();
  startStack();
  testing::internal::CaptureStderr();
  mouse(302, T::leftMouseDown, kTitleX, kTitleY);
  mouse(302, T::leftMouseDragged, kTitleX + 200, kTitleY);
  ASSERT_TRUE(controller->windows.at(301)->underlayView);
  const int64_t firstGen = controller->underlayState.underlayGen;
  // The release is not awaited: a press on the lower window's title bar starts its own drag.
  mouse(302, T::leftMouseUp, kTitleX + 200, kTitleY);
  mouse(301, T::leftMouseDown, 500, 95);
  mouse(301, T::leftMouseDragged, 500, 195);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("drag release reason=cancelled"), std::string::npos) << err;
  EXPECT_NE(err.find("drag trail end"), std::string::npos) << err;
  EXPECT_EQ(controller->underlayState.trail.id(), std::optional<int64_t>(301));
  EXPECT_GT(controller->underlayState.underlayGen, firstGen);
  EXPECT_FALSE(controller->underlayState.underlays.count(301)) << "the first drag's underlay went with its trail";
  EXPECT_FALSE(controller->windows.at(301)->underlayView);
}


// With the early switch the underlays are built at the press, so the first move can show them
// at once; a press held too long, or the switch off, leaves them to the trail's own job.
TEST_F(CoherenceDragTest, UnderlaysBuiltAtThePressAreShownWithTheFirstMoveWhileFresh) {
  struct Case {
    const char* name;
    bool early;
    double held;  // seconds between the press and the first move
    bool atFirstMove;
  };
  const Case cases[] = {
      {"off by default", false, 0, false},
      {"fresh", true, 0, true},
      {"older than half a second", true, 0.6, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    openSynced();
    if (c.early) controller->switches.set(CoherenceSwitch::underlayEarly, 1);
    startStack();
    mouse(302, T::leftMouseDown, kTitleX, kTitleY);
    ASSERT_EQ(controller->underlayState.ulPrefetch.has_value(), c.early);
    if (c.early) {
      EXPECT_TRUE(controller->underlayState.ulPrefetch->out) << "built while the button is down";
    }
    loop.advance(c.held);
    // Not through the loop: whatever the move shows, it shows before any queued work runs.
    CoherenceTestCommands(controller).injectTestMouse(*controller->windows.at(302), T::leftMouseDragged, screenAt(kTitleX + 200, kTitleY));
    EXPECT_EQ(controller->underlayState.underlays.count(301) == 1, c.atFirstMove);
    loop.runUntilIdle();
    EXPECT_TRUE(controller->underlayState.underlays.count(301)) << "the trail's job builds them otherwise";
    EXPECT_FALSE(controller->underlayState.ulPrefetch) << "a prefetch serves one trail at most";
    mouse(302, T::leftMouseUp, kTitleX + 200, kTitleY);
    controller->stop(false, CoherenceController::ExitReason::user);
    controller.reset();
    loop.runUntilIdle();
  }
}

TEST_F(CoherenceDragTest, APrefetchStillRunningWhenTheTrailBeginsIsInstalledWhenItArrives) {
  openSynced();
  controller->switches.set(CoherenceSwitch::underlayEarly, 1);
  startStack();
  // Neither call runs the loop, so the press's job cannot have reported back yet.
  CoherenceTestCommands(controller).injectTestMouse(*controller->windows.at(302), T::leftMouseDown, screenAt(kTitleX, kTitleY));
  CoherenceTestCommands(controller).injectTestMouse(*controller->windows.at(302), T::leftMouseDragged, screenAt(kTitleX + 200, kTitleY));
  ASSERT_TRUE(controller->underlayState.ulPrefetch);
  ASSERT_FALSE(controller->underlayState.ulPrefetch->out);
  controller->beginDragTrail(302);
  ASSERT_TRUE(controller->underlayState.ulPrefetch) << "the trail waits for the prefetch instead of a job of its own";
  EXPECT_EQ(controller->underlayState.ulPrefetch->gen, std::optional<int64_t>(controller->underlayState.underlayGen));
  EXPECT_TRUE(controller->underlayState.underlays.empty());
  loop.runUntilIdle();
  EXPECT_TRUE(controller->underlayState.underlays.count(301));
  EXPECT_FALSE(controller->underlayState.ulPrefetch);
}

TEST_F(CoherenceDragTest, APressOffTheTitleBarPrefetchesNothing) {
  openSynced();
  controller->switches.set(CoherenceSwitch::underlayEarly, 1);
  startStack();
  mouse(302, T::leftMouseDown, kTitleX, 600);
  EXPECT_EQ(controller->dragState.drag.phase(), Phase::armed);
  EXPECT_FALSE(controller->underlayState.ulPrefetch);
}

// While tracing, one drag start is timed from the press to the guest's commit of the new place,
// and reported once.
TEST_F(CoherenceDragTest, ADragStartIsTimedUntilTheGuestCommitsAndReportedOnce) {
  openSynced();
  startStack();
  testing::internal::CaptureStderr();
  mouse(302, T::leftMouseDown, kTitleX, kTitleY);
  loop.advance(0.01);
  mouse(302, T::leftMouseDragged, kTitleX + 40, kTitleY);
  loop.advance(0.02);
  post(stackList(40));
  loop.advance(0.02);
  guestDraws(stackAt(40));
  mouse(302, T::leftMouseUp, kTitleX + 40, kTitleY);
  post(stackList(40));
  guestDraws(stackAt(40));
  loop.advance(1.6);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::regex report(R"(drag start id=302 move=(\d+\.\d) underlay=(\d+\.\d) ack=(\d+\.\d) commit=(\d+\.\d) hostOnly=)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(err, m, report)) << err;
  EXPECT_EQ(m[1], "10.0") << "the panel moved with the first drag event";
  EXPECT_EQ(m[3], "30.0") << "the guest's list with the window moved";
  EXPECT_EQ(m[4], "50.0") << "the guest's frame drawing it there";
  const std::string rest = m.suffix();
  EXPECT_EQ(rest.find("drag start id="), std::string::npos) << "reported once";
}
}  // namespace
}  // namespace pivla::seamlesstest
