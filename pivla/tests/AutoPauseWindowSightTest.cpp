// What the auto-pause controller sees of a real (offscreen) VM window: covered by another
// window it is still in sight; miniaturised, ordered out or released it is not.
#include <gtest/gtest.h>

#include "pivla/RunnerAutoPause.h"
#include "pivla/control/AutoPauseController.h"
#include "pivla/control/GuestPause.h"
#include "pivla/control/tests/FakeAutoPauseSurroundings.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/runloop/TestLoop.h"
#include "platform/ui/Application.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Window.h"

namespace pivla {
namespace {

class AutoPauseWindowSightTest : public ::testing::Test {
 protected:
  AutoPauseWindowSightTest() {
    UserDefaults::setSharedStore(std::make_shared<defaults::MemoryStore>());
    ui::NSScreen screen;
    screen.frame = CGRect(0, 0, 1920, 1080);
    screen.visibleFrame = CGRect(0, 0, 1920, 1055);
    screen.backingScaleFactor = 2;
    screen.displayID = 1;
    ui::NSScreen::setScreensForTesting({screen});
  }
  ~AutoPauseWindowSightTest() override {
    for (auto& w : ui::NSWindow::allWindows()) w->orderOut();
    ui::NSApplication::shared().pump();
  }
  static std::shared_ptr<ui::NSWindow> window(CGRect frame) {
    auto w = ui::NSWindow::make(frame, ui::NSWindowStyle::titled | ui::NSWindowStyle::miniaturizable);
    w->setFrame(frame);
    w->orderFront();
    return w;
  }

  runloop::TestLoop loop;
  GuestPause pause{{{}, nullptr, 1, {}}};
};

TEST_F(AutoPauseWindowSightTest, ACoveredWindowIsInSightAndAMinimisedOrClosedOneIsNot) {
  auto vm = window(CGRect(100, 100, 400, 300));
  FakeAutoPauseSurroundings::Facts around;
  auto controller = AutoPauseController::make("1", autoPauseWindowSight(vm),
                                              std::make_unique<FakeAutoPauseSurroundings>(around), pause);
  ASSERT_NE(controller, nullptr);
  EXPECT_FALSE(controller->isHidden());

  // A browser over the whole VM window: the window server counts it occluded, the user still
  // works with the VM.
  auto cover = window(CGRect(0, 0, 800, 600));
  ASSERT_FALSE(vm->occlusionStateVisible()) << "the fixture must cover the VM window";
  EXPECT_FALSE(controller->isHidden());
  cover->orderOut();

  vm->miniaturize();
  EXPECT_TRUE(controller->isHidden());
  vm->deminiaturize();
  EXPECT_FALSE(controller->isHidden());

  vm->orderOut();
  EXPECT_TRUE(controller->isHidden());
  vm->orderFront();
  EXPECT_FALSE(controller->isHidden());

  vm.reset();
  EXPECT_TRUE(controller->isHidden());
}

}  // namespace
}  // namespace pivla
