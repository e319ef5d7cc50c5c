// The controller against a scripted guest: start and stop, the precheck, window lists becoming
// panels at the engine's frames and crops, closing, stacking and the foreground, on the virtual
// clock.
#include <set>

#include "pivla/seamless/tests/SeamlessTestSupport.h"
#include "pivla/window/VMOverlayCoordinator.h"
#include "platform/ui/Controls.h"
#include "vmm/seamless/CoherenceOcclusion.h"

namespace pivla::seamlesstest {
namespace {

using davoz::CoherenceFailure;
using ExitReason = CoherenceController::ExitReason;

const std::vector<GuestWin> kThree = {
    {101, 100, 80, 640, 480, 0xff0000, GuestWindowKind::app, "Not Defteri"},
    {102, 500, 300, 800, 500, 0x00ff00, GuestWindowKind::app, "Hesap Makinesi"},
    {103, 1200, 100, 400, 300, 0x0000ff, GuestWindowKind::app, "Boya"},
};

class CoherenceControllerTest : public SeamlessTest {
 protected:
  int changes = 0;
  std::optional<notify::ObserverToken> token;
  void countChanges() {
    token = notify::NotificationCenter::defaultCenter().addObserver(
        CoherenceController::changedNotification, nullptr, nullptr, [this](const notify::Notification&) { ++changes; });
  }
  ~CoherenceControllerTest() override {
    if (token) notify::NotificationCenter::defaultCenter().removeObserver(*token);
  }
};

TEST_F(CoherenceControllerTest, ThreeGuestWindowsBecomeThreePanelsAtTheEnginesFramesAndCrops) {
  openSeamless();
  countChanges();
  controller->start();
  EXPECT_TRUE(controller->active);
  EXPECT_TRUE(controller->starting);
  EXPECT_EQ(coherenceMessages(), std::vector<bool>{true});
  frameWith(kThree);
  post(listOf(kThree, 103));
  EXPECT_FALSE(controller->starting);
  EXPECT_EQ(changes, 2);  // start, activation
  loop.advance(0.5);
  loop.runUntilIdle();

  ASSERT_EQ(controller->windows.size(), 3u);
  ASSERT_TRUE(controller->geometry);
  const auto& g = *controller->geometry;
  const auto surface = std::get<std::shared_ptr<surface::IOSurface>>(controller->contents);
  ASSERT_TRUE(surface);
  for (auto& w : kThree) {
    SCOPED_TRACE(w.id);
    auto p = controller->windows.at(w.id);
    const auto placement = davoz::CoherenceAppearance::placement(g.macFrame(w.x, w.y, w.w, w.h));
    EXPECT_EQ(p->frame(), placement.windowFrame);
    EXPECT_EQ(p->surfaceView->frame(), placement.surfaceFrame);
    auto layer = p->surfaceView->layer();
    // Every panel shows the one shared frame, through its own contents rectangle.
    EXPECT_EQ(std::get<std::shared_ptr<surface::IOSurface>>(layer->contents()), surface);
    EXPECT_EQ(layer->contentsRect, g.contentsRect(w.x, w.y, w.w, w.h));
    EXPECT_EQ(p->level(), ui::NSWindowLevels::normal);
    // Managed, in the window cycle, allowed beside full-screen windows.
    EXPECT_EQ(p->collectionBehavior(), 0x124u);
    // No chrome: the title bar is see-through, without title or buttons, so the host draws none.
    EXPECT_EQ(p->titleVisibility(), ui::NSWindowTitleVisibility::hidden);
    EXPECT_TRUE(p->titlebarAppearsTransparent());
    EXPECT_FALSE(p->hasHostFrame());
    EXPECT_TRUE(p->isVisible());
    EXPECT_EQ(p->alphaValue(), 1);
    EXPECT_EQ(p->title(), w.title);
  }
  // Guest z-order (list order is bottom to top) is the host's stacking, front first.
  EXPECT_EQ(macZ(), (std::vector<int64_t>{103, 102, 101}));
  // The VM window made room for the panels.
  EXPECT_FALSE(parts.window->isVisible());
  // 102 lies over 101: 101's mask is the engine's visible region; 103 is not covered.
  const auto occ = davoz::CoherenceOcclusion::occluders(davoz::CoherencePlan::visibleBottomToTop(listOf(kThree, 103)),
                                                        {}, {});
  EXPECT_EQ(controller->windows.at(101)->surfaceView->visibleRegion,
            davoz::CoherenceOcclusion::maskRects(CGRect(100, 80, 640, 480), occ.at(101), g.scale));
  EXPECT_TRUE(controller->windows.at(101)->surfaceView->visibleRegion);
  EXPECT_FALSE(controller->windows.at(103)->surfaceView->visibleRegion);
  EXPECT_TRUE(controller->windows.at(101)->surfaceView->layer()->mask);
}

TEST_F(CoherenceControllerTest, AListForAnotherResolutionWaitsForAFrameOfThatSize) {
  openSeamless();
  controller->start();
  frameWith(kThree, 1280, 800);
  post(listOf(kThree, 101));
  EXPECT_TRUE(controller->starting);
  EXPECT_TRUE(controller->windows.empty());
  frameWith(kThree);
  EXPECT_FALSE(controller->starting);
  EXPECT_EQ(controller->windows.size(), 3u);
}

TEST_F(CoherenceControllerTest, PanelsFollowTheListVanishedTinyAndChangedKindWindows) {
  openSeamless();
  startWith(kThree, 101);
  auto first102 = controller->windows.at(102);
  auto first103 = controller->windows.at(103);
  auto next = kThree;
  next.erase(next.begin());                   // 101 closed in the guest
  next[0].kind = GuestWindowKind::popup;      // 102 is now a popup
  next[1].x = kGuestW - 1;                    // 103 only 1 pixel wide inside the frame
  next.push_back({104, -50, -40, 300, 200, 0xffff00});  // partly outside: clipped
  post(listOf(next, 104));
  loop.advance(0.5);
  loop.runUntilIdle();
  EXPECT_FALSE(controller->windows.count(101));
  EXPECT_FALSE(controller->windows.count(103));
  EXPECT_FALSE(first103->isVisible());
  ASSERT_TRUE(controller->windows.count(102));
  EXPECT_NE(controller->windows.at(102), first102);
  EXPECT_FALSE(first102->isVisible());
  EXPECT_EQ(controller->windows.at(102)->kind, GuestWindowKind::popup);
  EXPECT_EQ(controller->windows.at(102)->level(), ui::NSWindowLevels::popUpMenu);
  // Transient, out of the window cycle, allowed beside full-screen windows.
  EXPECT_EQ(controller->windows.at(102)->collectionBehavior(), 0x148u);
  EXPECT_FALSE(controller->windows.at(102)->hasHostFrame());
  ASSERT_TRUE(controller->windows.count(104));
  const auto& g = *controller->geometry;
  EXPECT_EQ(controller->frameState.lastShown.at(104), davoz::CoherencePixelRect(0, 0, 250, 160));
  EXPECT_EQ(controller->windows.at(104)->surfaceView->layer()->contentsRect, g.contentsRect(0, 0, 250, 160));
}

TEST_F(CoherenceControllerTest, AnUnchangedListCostsNoWindowWork) {
  openSeamless();
  startWith(kThree, 101);
  std::map<int64_t, uint64_t> frames;
  for (auto& [id, p] : controller->windows) frames[id] = p->frameSets();
  const auto z = macZ();
  post(listOf(kThree, 101));
  for (auto& [id, p] : controller->windows) EXPECT_EQ(p->frameSets(), frames[id]) << id;
  EXPECT_EQ(macZ(), z);
}

TEST_F(CoherenceControllerTest, AGuestZOrderChangeRestacksThePanels) {
  openSeamless();
  startWith(kThree, 103);
  auto reordered = std::vector<GuestWin>{kThree[2], kThree[0], kThree[1]};
  post(listOf(reordered, 102));
  // The restack waits for the commit of the pass's layer changes.
  loop.runUntilIdle();
  EXPECT_EQ(macZ(), (std::vector<int64_t>{102, 101, 103}));
  ASSERT_TRUE(ui::NSApplication::shared().keyWindow());
  EXPECT_EQ(ui::NSApplication::shared().keyWindow(), controller->windows.at(102));
}

TEST_F(CoherenceControllerTest, ARestackReplacedBeforeItsCommitDoesNothing) {
  openSeamless();
  startWith(kThree, 103);
  controller->order = {103, 102, 101};
  // Not current any more: no panel moves.
  const auto z = macZ();
  controller->restack({});
  EXPECT_EQ(macZ(), z);
  controller->restack({103, 101, 102});
  EXPECT_EQ(macZ(), (std::vector<int64_t>{102, 101, 103}));
}

TEST_F(CoherenceControllerTest, PrecheckFailuresLeaveTheModeOff) {
  struct Case {
    bool ready;
    std::optional<int64_t> version;
    bool paused;
    std::optional<int64_t> mb;
    std::optional<CoherenceFailure> failure;
    std::optional<ExitReason> reason = std::nullopt;
  };
  const std::vector<Case> cases = {
      {true, 5, true, std::nullopt, CoherenceFailure::vmPaused, ExitReason::failed},
      {false, 5, false, std::nullopt, CoherenceFailure::toolsMissing, ExitReason::failed},
      {true, std::nullopt, false, std::nullopt, CoherenceFailure::toolsMissing, ExitReason::failed},
      {true, 3, false, std::nullopt, CoherenceFailure::toolsOutdated, ExitReason::failed},
      {true, 5, false, 255, CoherenceFailure::lowMemory, ExitReason::failed},
      {true, 5, false, 256, std::nullopt},
      {true, 4, false, std::nullopt, std::nullopt},
  };
  openSeamless();
  countChanges();
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ready << " " << c.version.value_or(-1) << " " << c.paused);
    ready = c.ready;
    version = c.version;
    paused = c.paused;
    availableMB = c.mb;
    controller->lastExitReason.reset();
    controller->lastFailure.reset();
    changes = 0;
    controller->start();
    EXPECT_EQ(controller->active, !c.failure);
    EXPECT_EQ(changes, 1);
    if (c.failure) {
      EXPECT_EQ(controller->lastFailure, c.failure);
      EXPECT_EQ(controller->lastExitReason, c.reason);
      ASSERT_TRUE(controller->failureBanner);
      EXPECT_EQ(controller->failureBanner->text(), c.failure->title());
    } else {
      controller->stop(true, ExitReason::user);
    }
  }
}

TEST_F(CoherenceControllerTest, TheFailureBannerOffersTheRemedyAndItsRetryStartsAgain) {
  open({}, true);
  auto coordinator = VMOverlayCoordinator::attached(parts.controller.get());
  ASSERT_TRUE(coordinator);
  int& installs = fakeTools.installs;
  controller = CoherenceController::make(parts.controller, coherenceParts(std::nullopt));
  // The buttons by title (the close button's title is its tool tip).
  auto buttons = [&] {
    std::vector<std::pair<std::string, std::shared_ptr<ui::NSButton>>> out;
    for (auto& [weak, action] : controller->failureBanner->actions)
      if (auto b = weak.lock()) out.emplace_back(b->title().empty() ? b->toolTip() : b->title(), b);
    return out;
  };
  auto press = [&](const std::string& title) {
    for (auto& [t, b] : buttons())
      if (t == title) return controller->failureBanner->pressed(*b), true;
    return false;
  };

  version = 3;
  controller->start();
  ASSERT_TRUE(controller->failureBanner);
  EXPECT_TRUE(controller->failureBanner->isWarning());
  std::vector<std::string> titles;
  for (auto& [t, b] : buttons()) titles.push_back(t);
  EXPECT_EQ(titles, (std::vector<std::string>{"Araçları Güncelle", "Ayrıntılar", "Kapat"}));
  EXPECT_TRUE(press("Araçları Güncelle"));
  EXPECT_EQ(installs, 1);
  EXPECT_EQ(coordinator->banners().size(), 1u);

  // The next failure replaces the banner; its retry removes it and starts again.
  version = 5;
  paused = true;
  controller->start();
  loop.advance(0.2);  // the old banner fades out
  EXPECT_EQ(coordinator->banners().size(), 1u);
  EXPECT_FALSE(controller->failureBanner->isWarning());
  EXPECT_EQ(controller->failureBanner->symbol(), "macwindow.on.rectangle");
  paused = false;
  EXPECT_TRUE(press("Tekrar Dene"));
  loop.runUntilIdle();
  EXPECT_TRUE(controller->active);
  EXPECT_FALSE(controller->failureBanner);
  loop.advance(0.3);
  EXPECT_TRUE(coordinator->banners().empty());
}

TEST_F(CoherenceControllerTest, StartWhileActiveAndStopWhileInactiveDoNothing) {
  openSeamless();
  countChanges();
  controller->stop(true, ExitReason::user);
  EXPECT_EQ(changes, 0);
  controller->start();
  controller->start();
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(coherenceMessages(), std::vector<bool>{true});
}

TEST_F(CoherenceControllerTest, StopClosesThePanelsAndBringsTheVMWindowBack) {
  openSeamless();
  startWith(kThree, 101);
  std::vector<std::shared_ptr<CoherenceWindow>> panels;
  for (auto& [id, p] : controller->windows) panels.push_back(p);
  ASSERT_FALSE(parts.controller->resolution->pending());
  controller->stop(true, ExitReason::user);
  EXPECT_EQ(coherenceMessages(), (std::vector<bool>{true, false}));
  EXPECT_FALSE(controller->active);
  // The guest display goes back from the screen's size to the window's.
  EXPECT_TRUE(parts.controller->resolution->pending());
  EXPECT_TRUE(controller->windows.empty());
  EXPECT_FALSE(controller->lastList);
  EXPECT_TRUE(parts.window->isVisible());
  // The fade closes them after 0.22 s, ignoring the mouse meanwhile.
  for (auto& p : panels) EXPECT_TRUE(p->ignoresMouseEvents);
  // Eased in: about halfway through (the drawing steps 60 times a second) only about a third of
  // the fade is drawn, where a linear one would be at half.
  loop.advance(0.111);
  for (auto& p : panels) {
    EXPECT_GT(p->presentationAlpha(), 0.62);
    EXPECT_LT(p->presentationAlpha(), 0.8);
  }
  // The VM window comes back eased out: most of it is drawn by then.
  EXPECT_GT(parts.window->presentationAlpha(), 0.6);
  EXPECT_LT(parts.window->presentationAlpha(), 0.8);
  loop.advance(0.2);
  loop.runUntilIdle();
  for (auto& p : panels) EXPECT_FALSE(p->isVisible());
  EXPECT_FALSE(parts.view->screenTakenOver());
}

// The desktop asking for less motion: the panels close at once, without their fade.
TEST_F(CoherenceControllerTest, LessMotionOnTheDesktopClosesThePanelsAtOnce) {
  reduceMotion = true;
  openSeamless();
  startWith(kThree, 101);
  std::vector<std::shared_ptr<CoherenceWindow>> panels;
  for (auto& [id, p] : controller->windows) panels.push_back(p);
  ASSERT_FALSE(panels.empty());
  EXPECT_EQ(controller->fadeDuration(), 0);
  controller->stop(true, ExitReason::user);
  loop.runUntilIdle();
  for (auto& p : panels) EXPECT_FALSE(p->isVisible());
  reduceMotion = false;
  EXPECT_DOUBLE_EQ(controller->fadeDuration(), 0.22) << "asked again each time";
}

// The guest cursor animates over a panel: the controller knows whether the pointer is over one
// of its panels, and never once seamless mode has stopped.
TEST_F(CoherenceControllerTest, ThePointerOverAPanelIsKnownWhileActive) {
  openSeamless();
  startWith(kThree, 101);
  ASSERT_FALSE(controller->windows.empty());
  EXPECT_FALSE(controller->pointerOverWindow()) << "no pointer move yet";
  auto panel = controller->windows.at(102);
  const CGRect surface = panel->surfaceView->frame();
  auto move = [&](CGPoint at) {
    ui::NSEvent e;
    e.type = ui::NSEventType::mouseMoved;
    e.window = panel;
    e.windowNumber = panel->windowNumber();
    e.locationInWindow = at;
    panel->sendEvent(e);
  };
  move({surface.midX(), surface.midY()});
  EXPECT_TRUE(controller->pointerOverWindow());
  move({surface.maxX() + 50, surface.maxY() + 50});
  EXPECT_FALSE(controller->pointerOverWindow()) << "moved off the surface";
  move({surface.midX(), surface.midY()});
  ASSERT_TRUE(controller->pointerOverWindow());
  controller->stop(true, ExitReason::user);
  EXPECT_FALSE(controller->pointerOverWindow());
}

class AgentLossTest : public CoherenceControllerTest, public testing::WithParamInterface<bool> {
 public:
  void run() {
    const bool keepHidden = GetParam();
    openSeamless();
    startWith(kThree, 101);
    auto keeper = std::make_shared<seamless::FakeHiddenWindowKeeper>(keepHidden);
    controller->windowKeeper = keeper;
    std::vector<std::shared_ptr<CoherenceWindow>> panels;
    for (auto& [id, p] : controller->windows) panels.push_back(p);
    notify::NotificationCenter::defaultCenter().post(GuestAgentBridge::agentDisconnected);
    loop.runUntilIdle();
    EXPECT_FALSE(controller->active);
    EXPECT_EQ(controller->lastExitReason, ExitReason::agentLost);
    // Nothing goes to a guest that is gone.
    EXPECT_EQ(coherenceMessages(), std::vector<bool>{true});
    EXPECT_EQ(parts.window->isVisible(), !keepHidden);
    // Kept hidden: the panels close at once, without a fade.
    if (keepHidden) {
      for (auto& p : panels) EXPECT_FALSE(p->isVisible());
    }
  }
};

TEST_P(AgentLossTest, StopsWithoutTellingTheGuestAndMayKeepTheWindowHidden) { run(); }
INSTANTIATE_TEST_SUITE_P(KeepHidden, AgentLossTest, testing::Bool());

TEST_F(CoherenceControllerTest, TheStartWatchdogEndsAStartThatNeverActivates) {
  openSeamless();
  controller->start();
  frameWith(kThree, 1280, 800);
  post(listOf(kThree, 101));  // another size: never applies
  loop.advance(14.9);
  loop.runUntilIdle();
  EXPECT_TRUE(controller->active);
  testing::internal::CaptureStderr();
  loop.advance(0.2);
  loop.runUntilIdle();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(controller->active);
  EXPECT_EQ(controller->lastExitReason, ExitReason::failed);
  EXPECT_EQ(controller->lastFailure, CoherenceFailure::displayConfigFailed);
  EXPECT_NE(err.find("[kesintisiz] konuk pencere listesi gelmedi (liste 1920x1080, yüzey 1280x800); pencere moduna "
                     "dönülüyor\n"),
            std::string::npos)
      << err;
}

TEST_F(CoherenceControllerTest, TheStartWatchdogWithoutAFrameOrAListSaysSo) {
  openSeamless();
  controller->start();
  testing::internal::CaptureStderr();
  loop.advance(15.1);
  loop.runUntilIdle();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(controller->active);
  EXPECT_EQ(controller->lastFailure, CoherenceFailure::noDisplay);
  EXPECT_NE(err.find("[kesintisiz] konuk pencere listesi gelmedi (liste yok, yüzey 0x0); pencere moduna dönülüyor\n"),
            std::string::npos)
      << err;
}

struct GuestFailureCase {
  const char* code;
  bool endsNow;
  // Printed as what it is, so that the test's name stays the same from build to build.
  friend void PrintTo(const GuestFailureCase& c, std::ostream* os) {
    *os << c.code << (c.endsNow ? " ends the start" : " keeps it");
  }
};

class GuestFailureTest : public CoherenceControllerTest, public testing::WithParamInterface<GuestFailureCase> {};

TEST_P(GuestFailureTest, WhileStartingEndsTheStartAtOnceOnlyForSomeCodes) {
  const auto [code, endsNow] = GetParam();
  openSeamless();
  controller->start();
  davoz::CoherenceExtMessage ext{davoz::CoherenceExtMessage::Fail{code, "x"}};
  controller->handleAgentMessage(AgentMessage{AgentMessage::CohExt{ext}});
  EXPECT_EQ(controller->active, !endsNow);
  if (!endsNow) {
    EXPECT_EQ(controller->guestFailure, CoherenceFailure::displayConfigFailed);
  }
}
INSTANTIATE_TEST_SUITE_P(Codes, GuestFailureTest,
                         testing::Values(GuestFailureCase{"no-session", true}, GuestFailureCase{"busy", true},
                                         GuestFailureCase{"display", false}, GuestFailureCase{"kimbilir", false}));

TEST_F(CoherenceControllerTest, TheGuestsTaskbarsWorkAreasAndDpiAreLoggedWhenTheyChange) {
  openSeamless();
  controller->start();
  frameWith(kThree);
  testing::internal::CaptureStderr();
  auto list = listOf(kThree, std::nullopt);
  post(list);  // none of the three, and no earlier list: no line
  list.taskbars = std::vector<davoz::CoherencePixelRect>{{0, 1040, 1920, 40}};
  list.dpi = 144;
  post(list);
  post(list);  // unchanged: no line
  list.taskbars.reset();
  list.dpi.reset();
  post(list);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string head = "[kesintisiz] konuk görev çubuğu=[";
  size_t lines = 0;
  for (size_t at = err.find(head); at != std::string::npos; at = err.find(head, at + 1)) ++lines;
  EXPECT_EQ(lines, 2u) << err;
  EXPECT_NE(err.find(head + "0,1040 1920x40] çalışma alanı=[yok] dpi=144\n"), std::string::npos) << err;
  EXPECT_NE(err.find(head + "yok] çalışma alanı=[yok] dpi=yok\n"), std::string::npos) << err;
}

TEST_F(CoherenceControllerTest, GuestTextInTheLogCannotBreakTheLine) {
  openSeamless();
  controller->start();
  testing::internal::CaptureStderr();
  davoz::CoherenceExtMessage ext{davoz::CoherenceExtMessage::Fail{"kimbilir\n[kesintisiz] sahte", "a\r\x1b[2Jb"}};
  controller->handleAgentMessage(AgentMessage{AgentMessage::CohExt{ext}});
  controller->handleAgentMessage(AgentMessage{AgentMessage::Status{"coherence", "hazır\n[kesintisiz] sahte"}});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("\n[kesintisiz] sahte"), std::string::npos) << err;
  EXPECT_NE(err.find("konuk hata bildirdi: kimbilir\\x0a[kesintisiz] sahte a\\x0d\\x1b[2Jb\n"), std::string::npos) << err;
  EXPECT_NE(err.find("konuk: hazır\\x0a[kesintisiz] sahte\n"), std::string::npos) << err;
}

TEST_F(CoherenceControllerTest, ADeferredApplicationKeepsAnEarlierPendingOne) {
  openSeamless();
  startWith(kThree, 101);
  auto panel = controller->windows.at(101);
  auto moved = kThree;
  // Each run of the list sees a window that moved again, so each run sets the frame once.
  auto moveAgain = [&] {
    moved[0].x += 10;
    controller->lastList = listOf(moved, 101);
  };
  const double t0 = coherenceUptime();
  moveAgain();
  controller->scheduleApply(t0 + 0.1);
  controller->scheduleApply(t0 + 0.3);  // later than the pending one: kept as it is
  const auto before = panel->frameSets();
  loop.advance(0.15);
  loop.runUntilIdle();
  EXPECT_EQ(panel->frameSets(), before + 1);
  moveAgain();
  loop.advance(0.3);
  loop.runUntilIdle();
  EXPECT_EQ(panel->frameSets(), before + 1);  // the 0.3 request never ran

  // An earlier request replaces a later pending one.
  const double t1 = coherenceUptime();
  controller->scheduleApply(t1 + 0.5);
  controller->scheduleApply(t1 + 0.05);
  loop.advance(0.06);
  loop.runUntilIdle();
  EXPECT_EQ(panel->frameSets(), before + 2);
  moveAgain();
  loop.advance(0.6);
  loop.runUntilIdle();
  EXPECT_EQ(panel->frameSets(), before + 2);
}

TEST_F(CoherenceControllerTest, AStartInFullScreenLeavesFullScreenFirstAndThenStarts) {
  openSeamless();
  auto win = parts.controller->win;
  win->setStyleMask(win->styleMask() | ui::NSWindowStyle::fullScreen);
  controller->start();
  EXPECT_FALSE(controller->active);
  EXPECT_FALSE(win->styleMask() & ui::NSWindowStyle::fullScreen);
  EXPECT_TRUE(coherenceMessages().empty());
  loop.runUntilIdle();
  EXPECT_TRUE(controller->active);
  EXPECT_EQ(coherenceMessages(), std::vector<bool>{true});
}

TEST_F(CoherenceControllerTest, AWindowStillInFullScreenAfterTheExitGivesUpTheStart) {
  openSeamless();
  auto win = parts.controller->win;
  win->setStyleMask(win->styleMask() | ui::NSWindowStyle::fullScreen);
  controller->start();
  // The window refuses to leave; a second start meanwhile only waits for the first exit.
  win->setStyleMask(win->styleMask() | ui::NSWindowStyle::fullScreen);
  controller->start();
  EXPECT_FALSE(controller->active);
  testing::internal::CaptureStderr();
  loop.advance(5.1);
  loop.runUntilIdle();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(controller->active);
  EXPECT_EQ(controller->lastExitReason, ExitReason::failed);
  EXPECT_TRUE(coherenceMessages().empty());
  EXPECT_NE(err.find("[kesintisiz] tam ekrandan çıkılamadı; giriş bırakıldı\n"), std::string::npos) << err;
  // The gate is closed again: once out of full screen a start runs at once.
  win->setStyleMask(win->styleMask() & ~ui::NSWindowStyle::fullScreen);
  controller->start();
  loop.runUntilIdle();
  EXPECT_TRUE(controller->active);
}

}  // namespace

}  // namespace pivla::seamlesstest
