// The runner's window demonstration wired to the real guest pause and seamless mode, offscreen on
// a virtual loop: each scene puts its piece of chrome on screen.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <optional>
#include <vector>

#include "base/testing/ScratchDir.h"
#include "pivla/tests/SessionTestSupport.h"
#include "pivla/WindowRoles.h"
#include "pivla/UEFIWindow.h"
#include "pivla/control/GuestPause.h"
#include "pivla/seamless/SeamlessHooks.h"
#include "pivla/session/RunnerSession.h"
#include "pivla/seamless/start/CoherenceAutoStart.h"
#include "pivla/seamless/start/CoherenceIntroController.h"
#include "pivla/window/UIDemo.h"
#include "pivla/window/tests/WindowTestSupport.h"

namespace pivla {
namespace {

// Hides the namesake in sessiontest, so the fixture's initializer below can call it without an
// argument; "demo" is the label passed on for this suite.
RunnerSession& freshSession() { return sessiontest::freshSession("demo"); }
using sessiontest::dropParts;

// Each test calls start() with a scene's mode, then moves the virtual loop forward by hand, so a
// scene's delay costs no real time and its state can be checked on both sides of that delay.
class UIDemoRunnerTest : public windowtest::WindowTest {
 protected:
  RunnerSession& session() { return *session_; }
  // Initialized while the fixture is constructed, so it is ready before SetUp() passes the session
  // to dropParts().
  RunnerSession* session_ = &freshSession();

  void SetUp() override {
    // The parts write their records under the home folder.
    const char* old = std::getenv("HOME");
    // Copied into a string because the pointer from getenv may not survive the setenv below;
    // nullopt records that HOME was unset, which differs from set but empty.
    savedHome = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("HOME", home.path().c_str(), 1);
    // Comes after HOME is switched, so whatever the parts write from here on lands in the scratch
    // folder.
    dropParts(session());
  }
  void TearDown() override {
    // Their windows go while the window layer still runs, not at the process's exit.
    session().seamlessIntro().reset();
    seamlessAutoStart(session()).reset();
    // Runs before HOME is restored, so parts being dropped still see the scratch folder.
    dropParts(session());
    if (savedHome)
      ::setenv("HOME", savedHome->c_str(), 1);
    else
      ::unsetenv("HOME");
  }
  void start(const std::string& mode) {
    auto request = readUIDemoRequest({{"HV_UI_DEMO", mode}, {"HV_NAME", "Ofis"}, {"HV_FRAME_PRESENTER", "cgimage"},
                                      {"KELTO_SENDKEYS_FILE", scratch / "sendkeys.json"}});
    ASSERT_TRUE(request);
    demo = startUIDemo(session(), *request);
    // Runs only what is already due; a scene's delayed step waits for the test's own
    // loop.advance().
    loop.runUntilIdle();
  }
  std::shared_ptr<VMOverlayCoordinator> overlays() const { return demo->controller->overlays; }

  base::testing::ScratchDir home{"kelto-ui-demo"};
  std::optional<std::string> savedHome;
  // Still set when TearDown() runs; as the last member declared, it is released before savedHome
  // and the scratch home folder.
  std::shared_ptr<UIDemo> demo;
};

// The demonstration's window makes its own cursor, asking seamless mode of its windows as the
// run's roles give them.
TEST_F(UIDemoRunnerTest, TheWindowsOwnCursorAsksSeamlessModeOfItsWindows) {
  start("paused");
  const GuestWindowHooks& roles = demo->controller->hooks();
  ASSERT_TRUE(roles.seamlessPointer);
  EXPECT_EQ(demo->controller->cursor().seamlessWindows(), roles.seamlessPointer);
  EXPECT_FALSE(roles.seamlessPointer->pointerOverSeamlessWindow()) << "seamless mode is off";
}

TEST_F(UIDemoRunnerTest, PausedPausesTheGuestWithoutAMachine) {
  start("paused");
  // The pause is a delayed step: still off once start() has drained the loop, on after half a
  // virtual second.
  EXPECT_FALSE(session().pause().isPaused());
  loop.advance(0.5);
  EXPECT_TRUE(session().pause().isPaused());
  EXPECT_EQ(session().pause().reason(), GuestPause::Reason::user);
  EXPECT_TRUE(demo->controller->pausedOverlay->isShown());
  EXPECT_EQ(demo->window->subtitle(), "Duraklatıldı");
  EXPECT_TRUE(demo->controller->pausedOverlay->detailLabel->isHidden());
}

TEST_F(UIDemoRunnerTest, ShutdownShowsTheShuttingDownHUD) {
  start("shutdown");
  loop.advance(0.5);
  EXPECT_TRUE(session().pause().isShuttingDown());
  EXPECT_TRUE(overlays()->hud->isShown());
  EXPECT_EQ(overlays()->hud->label->stringValue(), "Kapanıyor…");
}

TEST_F(UIDemoRunnerTest, ASeamlessFailureBannerNamesTheFailure) {
  start("cohfail-timeout");
  // Empty before the delay, so the banner found afterwards comes from the scene's delayed step.
  EXPECT_TRUE(overlays()->banners().empty());
  loop.advance(0.5);
  auto controller = seamlessControllerOf(session());
  ASSERT_TRUE(controller && controller->failureBanner);
  // Comparing the whole list checks two things at once: the banner on screen is the controller's
  // own object, and no other banner is beside it.
  EXPECT_EQ(overlays()->banners(), (std::vector<std::shared_ptr<ui::NSView>>{controller->failureBanner}));
  EXPECT_NE(controller->failureBanner->text().find(davoz::CoherenceFailure(davoz::CoherenceFailure::timeout).title()),
            std::string::npos);
}

TEST_F(UIDemoRunnerTest, TheSeamlessStartIndicatorTakesThePlaceOfTheWindow) {
  start("cohstart-logon");
  loop.advance(0.5);
  auto autoStart = seamlessAutoStart(session());
  ASSERT_TRUE(autoStart && autoStart->indicator());
  EXPECT_EQ(autoStart->indicator()->status(), "Kesintisiz Mod açılıyor…");
  EXPECT_FALSE(demo->window->isVisible());
}

TEST_F(UIDemoRunnerTest, TheSeamlessBannerForOutdatedTools) {
  start("cohbanner");
  loop.advance(0.5);
  auto autoStart = seamlessAutoStart(session());
  ASSERT_TRUE(autoStart && autoStart->banner());
  EXPECT_EQ(overlays()->banners(), (std::vector<std::shared_ptr<ui::NSView>>{autoStart->banner()}));
}

TEST_F(UIDemoRunnerTest, TheIntroductionOpensAtTheAskedPage) {
  start("cohintro-3");
  auto intro = session().seamlessIntro();
  ASSERT_TRUE(intro);
  // Brackets the opening time: no panel at 0.45 s, a panel by 0.55 s.
  loop.advance(0.45);
  EXPECT_FALSE(intro->panel());
  loop.advance(0.1);
  ASSERT_TRUE(intro->panel());
  // The mode counts pages from one and the pager from zero, so "cohintro-3" gives index 2.
  EXPECT_EQ(intro->panel()->pager.index(), 2);
  EXPECT_TRUE(intro->panel()->isVisible());
  // Nothing else: no capture hint for the introduction.
  loop.advance(1);
  EXPECT_FALSE(demo->controller->toast->isShown());
}

}  // namespace
}  // namespace pivla
