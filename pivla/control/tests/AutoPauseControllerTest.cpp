// The auto-pause controller on a virtual clock: when it pauses a hidden window's VM, when it
// resumes it, and what it leaves to the user.
#include <gtest/gtest.h>
#include <unistd.h>

#include "pivla/control/AutoPauseController.h"
#include "pivla/control/GuestPause.h"
#include "pivla/control/HostPower.h"
#include "pivla/control/tests/FakeAutoPauseSurroundings.h"
#include "pivla/control/tests/FakeAutoPauseWindow.h"
#include "pivla/control/tests/StderrCapture.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/runloop/TestLoop.h"
#include "vmm/machine/HVMachine.h"

namespace pivla {
namespace {

using testsupport::StderrCapture;

// The controller is declared last and so destroyed first, while the pause gate, the facts and the
// loop it works with still exist. The pause gate asks for the machine through a lambda, so a test
// that resets `machine` takes it away from a gate already built.
struct AutoPauseFixture {
  runloop::TestLoop loop;
  std::shared_ptr<davoz::HVMachine> machine = davoz::HVMachine::create(davoz::VirtMap::ram, 16, true, 1);
  GuestPause pause{{[this] { return machine; }, nullptr, 1, {}}};
  int windowTag = 0;
  FakeAutoPauseWindow::Facts window;
  FakeAutoPauseSurroundings::Facts around;
  // These references alias the facts handed to the fakes, so a test can change a condition after
  // the controller is made and the controller sees it.
  bool& miniaturized = window.miniaturized;
  bool& visible = window.visible;
  bool& appHidden = around.applicationHidden;
  bool& seamless = around.seamlessActive;
  bool& locked = around.screenLocked;
  bool& game = around.gameModeActive;
  int resumed = 0;
  std::unique_ptr<AutoPauseController> controller;

  explicit AutoPauseFixture(const std::string& minutes = "1") {
    controller = AutoPauseController::make(minutes, std::make_unique<FakeAutoPauseWindow>(&windowTag, window),
                                           std::make_unique<FakeAutoPauseSurroundings>(around), pause);
    // `make` gives null for a refused delay, so the callback is set just when there is a
    // controller.
    if (controller) controller->onAutoResumed = [this] { ++resumed; };
  }
  // Draining the loop before returning lets work queued by the notification finish, so a test can
  // check the result on its next line.
  void post(const char* name, const void* object = nullptr) {
    notify::NotificationCenter::defaultCenter().post(name, object);
    loop.runUntilIdle();
  }
  // The flag changes before the notification goes out, because a controller that looks at the
  // window in response must find the new state. The tag matches the one given to the fake window.
  void minimise(bool on) {
    miniaturized = on;
    post(on ? "NSWindowDidMiniaturizeNotification" : "NSWindowDidDeminiaturizeNotification", &windowTag);
  }
};

TEST(AutoPauseControllerTest, OnlyAPositiveNumberOfMinutesMakesAController) {
  for (const char* off : {"0", "-1", "abc", "", "nan"}) {
    StderrCapture err;
    AutoPauseFixture f(off);
    EXPECT_FALSE(f.controller) << off;
    EXPECT_EQ(err.text(), "") << off;
  }
  StderrCapture err;
  {
    AutoPauseFixture f("0.001");
    ASSERT_TRUE(f.controller);
    // 0.001 minutes is 0.06 s, which is raised to 1 s.
    EXPECT_EQ(f.controller->policy().delay, 1) << "at least one second";
  }
  { AutoPauseFixture huge("1e300"); }  // one machine per process at a time
  // 1e300 minutes does not fit the seconds counter, so the delay stops at the largest signed
  // 64-bit value.
  EXPECT_EQ(err.text(), "[otomatik duraklat] açık: 1 sn\n[otomatik duraklat] açık: 9223372036854775807 sn\n");
}

TEST(AutoPauseControllerTest, AMinimisedWindowPausesAtTheFirstTickAfterTheDelayAndResumesWhenRestored) {
  AutoPauseFixture f;
  f.minimise(true);
  EXPECT_TRUE(f.controller->timerRunning());
  f.loop.advance(59);
  EXPECT_FALSE(f.pause.isPaused());
  f.loop.advance(1);
  EXPECT_TRUE(f.pause.isPaused()) << "the tick at 60 s";
  EXPECT_EQ(f.pause.reason(), GuestPause::Reason::auto_);
  f.minimise(false);
  EXPECT_FALSE(f.pause.isPaused());
  EXPECT_EQ(f.resumed, 1);
  EXPECT_FALSE(f.controller->timerRunning());
}

TEST(AutoPauseControllerTest, AUserPauseIsNotUndoneAndAUserResumeIsPausedAgainFromTheFirstHiding) {
  AutoPauseFixture f;
  f.minimise(true);
  f.loop.advance(10);
  f.pause.setPaused(true, GuestPause::Reason::user);
  f.minimise(false);
  EXPECT_TRUE(f.pause.isPaused()) << "the user's pause stays";
  EXPECT_EQ(f.resumed, 0);
  f.pause.setPaused(false, GuestPause::Reason::user);

  f.minimise(true);
  f.loop.advance(60);
  ASSERT_TRUE(f.pause.isPaused());
  // The window has been hidden for 60 s already, so the delay is still met and a tick within the
  // next 5 s pauses again. A count restarted by the resume would need another 60 s.
  f.pause.setPaused(false, GuestPause::Reason::user);  // through the control pipe, still minimised
  f.loop.advance(5);
  EXPECT_TRUE(f.pause.isPaused()) << "hidden time counts from the first hiding";
}

TEST(AutoPauseControllerTest, WhatCountsAsHidden) {
  AutoPauseFixture f;
  EXPECT_FALSE(f.controller->isHidden());
  f.locked = true;
  EXPECT_TRUE(f.controller->isHidden()) << "a locked screen";
  f.locked = false;
  f.visible = false;
  EXPECT_TRUE(f.controller->isHidden());
  // The window is still not visible and is now minimised too, yet neither makes it hidden in
  // seamless mode.
  f.seamless = true;
  f.miniaturized = true;
  EXPECT_FALSE(f.controller->isHidden()) << "in seamless mode only a hidden application counts";
  f.appHidden = true;
  EXPECT_TRUE(f.controller->isHidden());
}

TEST(AutoPauseControllerTest, NoAutomaticPauseInGameModeOrWithoutAMachine) {
  AutoPauseFixture f;
  f.game = true;
  f.minimise(true);
  f.loop.advance(600);
  EXPECT_FALSE(f.pause.isPaused());
  f.game = false;
  f.machine.reset();
  // The delay passed long ago, so with game mode off the next ticks do try to pause; without a
  // machine the attempt is refused and `autoPaused` must stay false.
  f.loop.advance(10);
  EXPECT_FALSE(f.pause.isPaused());
  EXPECT_FALSE(f.controller->policy().autoPaused) << "a refused pause is tried again at the next tick";
}

}  // namespace
}  // namespace pivla
