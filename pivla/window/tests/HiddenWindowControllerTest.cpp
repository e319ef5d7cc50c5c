// The hidden window: presentation stops while the window cannot be seen and the newest frame
// shows when it can; the nap hold follows HV_APPNAP and the guest's pause.
#include "pivla/window/HiddenWindowController.h"

#include "pivla/control/tests/StderrCapture.h"
#include "pivla/window/VMOverlayCoordinator.h"
#include "pivla/window/tests/FakeSeamlessStart.h"
#include "pivla/window/tests/FakeSeamlessWindowMode.h"
#include "pivla/window/tests/FakeWindowPause.h"
#include "pivla/window/tests/WindowTestSupport.h"
#include "platform/notify/NotificationCenter.h"

namespace pivla::windowtest {
namespace {

using testsupport::StderrCapture;

// Runs a HiddenWindowController against the window and view the base fixture opens, and judges it
// by its stderr lines, the view's gate and screen, and the activities it holds. start() installs
// the pause hook, opens the window and builds the controller; a test then changes the window, the
// application or a fake, posts a notification where one is needed, and calls settle() before it
// looks. The fakes reach the code through windowHooks, and the seamless ones are put there before
// start().
class HiddenWindowControllerTest : public WindowTest {
 protected:
  // The hook holds a raw pointer to the pause member, which dies before the base class does, so it
  // is cleared here, after the controller is let go.
  ~HiddenWindowControllerTest() override {
    controller.reset();
    windowHooks.pause = nullptr;
  }
  // With the default empty environment HV_APPNAP is unset, so napping is not allowed and the
  // controller starts out holding its activity.
  void start(const base::Environment& env = {}) {
    windowHooks.pause = &pause;
    open();
    controller = HiddenWindowController::make(WindowSettings::fromEnvironment(env, "/home/u").napAllowed, parts.window,
                                              parts.view);
  }
  void settle() {
    loop.runUntilIdle();
    ui::NSApplication::shared().pump();
  }
  std::shared_ptr<HiddenWindowController> controller;
  FakeWindowPause pause;
  bool& paused = pause.isPaused;
};

TEST_F(HiddenWindowControllerTest, AMinimisedWindowDropsFramesAndShowsTheNewestWhenRestored) {
  start();
  deliver(frame(320, 200, 1, 2, 3), 320, 200);
  settle();
  // Capture begins after the first frame has settled, so the text holds only what minimising and
  // restoring print.
  StderrCapture err;
  parts.window->miniaturize();
  settle();
  // Each frame settles on its own, so the three meet the closed gate one by one instead of being
  // merged beforehand.
  for (uint8_t c : {10, 20, 30}) {
    deliver(frame(320, 200, c, c, c), 320, 200);
    settle();
  }
  parts.window->deminiaturize();
  settle();
  const std::string text = err.text();
  EXPECT_NE(text.find("[pencere] sunum askıda (gizli: küçültülmüş) atılan="), std::string::npos) << text;
  EXPECT_NE(text.find("[pencere] sunum açık atılan="), std::string::npos);
  EXPECT_GT(parts.view->gate.dropped(), 0);
  auto shown = parts.view->screen->currentImage();
  ASSERT_TRUE(shown);
  // 30 is the last of the three frames; 10 or 20 would be an older one, and the frame from before
  // minimising has no channel above 3.
  EXPECT_EQ(shown->pixel(5, 5)[0], 30);
}

TEST_F(HiddenWindowControllerTest, HiddenApplicationSuspendsUnlessSeamlessModeIsOn) {
  auto mode = std::make_shared<FakeSeamlessWindowMode>();
  bool& coherence = mode->isActive;
  windowHooks.seamless = mode;
  start();
  StderrCapture err;
  ui::NSApplication::shared().hide();
  settle();
  ui::NSApplication::shared().unhide();
  settle();
  // The mode changes without a notification, so the second hide must find it by itself; the post
  // that follows makes the controller look again while the application is still hidden.
  coherence = true;
  ui::NSApplication::shared().hide();
  settle();
  notify::NotificationCenter::defaultCenter().post("pivla.coherenceChanged");
  settle();
  ui::NSApplication::shared().unhide();
  settle();
  const std::string text = err.text();
  const std::string hidden = "[pencere] sunum askıda (gizli: uygulama gizli)";
  // This must stop the test: with no match, npos + 1 wraps to 0 and the search for a second
  // message would pass.
  ASSERT_NE(text.find(hidden), std::string::npos) << text;
  // Said once: in seamless mode nothing is suspended.
  EXPECT_EQ(text.find(hidden, text.find(hidden) + 1), std::string::npos) << text;
}

TEST_F(HiddenWindowControllerTest, APendingSeamlessStartCountsAsSeamlessMode) {
  auto mode = std::make_shared<FakeSeamlessWindowMode>();
  auto seamlessStart = std::make_shared<FakeSeamlessStart>();
  bool& active = mode->isActive;
  bool& pending = seamlessStart->isPending;
  windowHooks.seamless = mode;
  windowHooks.seamlessStart = seamlessStart;
  start();
  struct Case {
    bool active, pending, seamless;
  } cases[] = {{false, false, false}, {false, true, true}, {true, false, true}, {true, true, true}};
  for (const auto& c : cases) {
    // Nothing is posted or settled between cases, so currentVisibility() has to read both flags at
    // the time of the call.
    active = c.active;
    pending = c.pending;
    EXPECT_EQ(controller->currentVisibility().coherenceActive, c.seamless) << c.active << c.pending;
  }
}

TEST_F(HiddenWindowControllerTest, TheNapHoldFollowsTheSettingAndThePause) {
  // " Yes " shows that spaces and case do not matter, and the missing value that napping is off by
  // default.
  struct Case {
    std::optional<std::string> value;
    bool allowed;
  } cases[] = {{" Yes ", true}, {"allow", true}, {"no", false}, {"0", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    base::Environment env;
    if (c.value) env["HV_APPNAP"] = *c.value;
    auto h = HiddenWindowController::make(WindowSettings::fromEnvironment(env, "/home/u").napAllowed, nullptr, nullptr);
    EXPECT_EQ(h->napAllowed(), c.allowed) << c.value.value_or("-");
    EXPECT_EQ(h->holdsActivity(), !c.allowed) << c.value.value_or("-");
  }
  start();
  // The whole list is compared, so a second hold taken for the same reason would fail too.
  EXPECT_EQ(controller->heldActivities(), std::vector<std::string>{"Sanal makine çalışıyor"});
  auto& center = notify::NotificationCenter::defaultCenter();
  // The notification carries only a name, so the flag has to change before the post.
  paused = true;
  center.post("pivla.guestPauseChanged");
  settle();
  EXPECT_FALSE(controller->holdsActivity());
  paused = false;
  center.post("pivla.guestPauseChanged");
  settle();
  EXPECT_TRUE(controller->holdsActivity());
  // The guest is not paused at this point, so the release comes from the shutdown alone.
  center.post("pivla.guestShuttingDown");
  settle();
  EXPECT_FALSE(controller->holdsActivity());
  EXPECT_TRUE(controller->heldActivities().empty());
}

}  // namespace
}  // namespace pivla::windowtest
