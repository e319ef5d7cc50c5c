// Keys, buttons, pointer and wheel through real toolkit events into the recorded guest devices.
#include "pivla/window/tests/FakeScreenTakeover.h"
#include "pivla/window/tests/WindowTestSupport.h"

namespace pivla::windowtest {
namespace {

namespace Flag = ui::NSEventModifierFlag;
using Lines = std::vector<std::string>;

// Host physical keys (Linux input codes) as the session reports them.
constexpr uint16_t kA = 30, kC = 46, kF2 = 60, kLeftCtrl = 29, kLeftAlt = 56, kLeftMeta = 125, kCapsLock = 58;

class GuestViewInputTest : public WindowTest {
 protected:
  void SetUp() override {
    open();
    view = parts.view;
    view->onCaptureChange = [this](bool on) { log->lines.push_back(on ? "capture on" : "capture off"); };
  }
  void capture() {
    driver.click(*view, {20, 20});
    driver.settle();
    ASSERT_TRUE(view->captured());
    log->clear();
  }
  std::shared_ptr<GuestView> view;
};

// A guest that drives both keyboards hears each key once: on the virtio keyboard while its
// driver is up, else on the USB one (the firmware's, and a guest's without the virtio driver).
TEST_F(GuestViewInputTest, PlainTypingReachesOneKeyboardWithoutCapture) {
  for (bool virtioUp : {true, false}) {
    log->clear();
    kbd->ready = virtioUp;
    driver.hostKey(kA, true, 0, "a");
    driver.hostKey(kA, false, 0, "a");
    EXPECT_FALSE(view->captured());
    const Lines typed{"key 30 down", "key 30 up"};
    EXPECT_EQ(log->of("kbd"), virtioUp ? typed : Lines{}) << virtioUp;
    EXPECT_EQ(log->of("usb"), virtioUp ? Lines{} : typed) << virtioUp;
    EXPECT_TRUE(log->of("tab").empty());
  }
}

// The driver comes up while a key and a button are held: their releases go where the presses
// went, so nothing stays down in the guest; what follows goes to the virtio devices.
TEST_F(GuestViewInputTest, ReleasesFollowTheirPressesWhenTheVirtioDriversComeUpBetween) {
  ui::NSEvent mouse;
  mouse.window = parts.window;
  mouse.locationInWindow = view->convertPointToView({100, 100}, nullptr);
  kbd->ready = tab->ready = false;
  driver.hostKey(kA, true, 0, "a");
  view->mouseDown(mouse);
  kbd->ready = tab->ready = true;
  driver.hostKey(kC, true, 0, "c");
  driver.hostKey(kA, false, 0, "a");
  view->mouseUp(mouse);
  driver.hostKey(kC, false, 0, "c");
  view->mouseDown(mouse);
  view->mouseUp(mouse);
  driver.scroll(*view, {100, 100}, 0, 1);
  // What each device got, by kind: the button's press and release each carry their mask.
  auto kinds = [](const Lines& lines) {
    Lines out;
    for (const auto& l : lines)
      out.push_back(l.rfind("pointer", 0) == 0 ? "pointer " + l.substr(l.rfind(' ') + 1) : l);
    return out;
  };
  EXPECT_EQ(kinds(log->of("usb")), (Lines{"key 30 down", "pointer 1", "key 30 up", "pointer 0"}));
  EXPECT_EQ(kinds(log->of("kbd")), (Lines{"key 46 down", "key 46 up"}));
  EXPECT_EQ(kinds(log->of("tab")), (Lines{"pointer 1", "pointer 0", "wheel 1"}));
}

TEST_F(GuestViewInputTest, HeldKeySendsOnePressHoweverManyRepeats) {
  struct Counted : GuestView::KeyPresses {
    void keyPressed() override { ++count; }
    int count = 0;
  };
  auto keys = std::make_shared<Counted>();
  int& keyDowns = keys->count;
  view->setKeyPresses(keys);
  driver.keyDown(0, 0, "a");
  for (int i = 0; i < 5; ++i) driver.keyDown(0, 0, "a", true);
  driver.keyUp(0, 0, "a");
  EXPECT_EQ(log->of("kbd"), (Lines{"key 30 down", "key 30 up"}));
  EXPECT_EQ(keyDowns, 6);
}

TEST_F(GuestViewInputTest, CommandShortcutsStayWithTheHostUntilCaptured) {
  driver.hostKey(kLeftMeta, true);
  driver.hostKey(kC, true, Flag::command, "c");
  driver.hostKey(kC, false, Flag::command, "c");
  driver.hostKey(kLeftMeta, false, Flag::command);
  for (auto& line : log->of("kbd")) EXPECT_EQ(line.find("down"), std::string::npos) << line;

  capture();
  driver.hostKey(kLeftMeta, true);
  driver.hostKey(kC, true, Flag::command, "c");
  driver.hostKey(kC, false, Flag::command, "c");
  driver.hostKey(kLeftMeta, false, Flag::command);
  // With the Mac shortcuts on, Command+C reaches the guest as Ctrl+C.
  EXPECT_EQ(log->of("kbd"), (Lines{"key 29 down", "key 46 down", "key 46 up", "key 29 up"}));
  EXPECT_TRUE(log->of("usb").empty());
}

class GuestKeysBeforeHostShortcutsTest : public GuestViewInputTest {
 protected:
  // The control center's setting, left in the process: the window must put its own back.
  void SetUp() override {
    ui::NSApplication::shared().commandKey = ui::CommandKey::control;
    GuestViewInputTest::SetUp();
  }
};

TEST_F(GuestKeysBeforeHostShortcutsTest, CtrlCAndAltF2ReachTheGuestWithoutCapture) {
  EXPECT_EQ(ui::NSApplication::shared().commandKey, ui::CommandKey::super);
  // The session's keys: Ctrl and C, then Alt and F2, each held key's modifier with the next.
  driver.hostKey(kLeftCtrl, true);
  driver.hostKey(kC, true, Flag::control, "\x03");
  driver.hostKey(kC, false, Flag::control, "\x03");
  driver.hostKey(kLeftCtrl, false, Flag::control);
  driver.hostKey(kLeftAlt, true);
  driver.hostKey(kF2, true, Flag::option);
  driver.hostKey(kF2, false, Flag::option);
  driver.hostKey(kLeftAlt, false, Flag::option);
  driver.settle();
  EXPECT_FALSE(view->captured());
  EXPECT_EQ(log->of("kbd"), (Lines{"key 29 down", "key 46 down", "key 46 up", "key 29 up", "key 56 down",
                                   "key 60 down", "key 60 up", "key 56 up"}));
}

TEST_F(GuestViewInputTest, EveryCapsLockChangeIsOneTapOf30Milliseconds) {
  for (int round = 0; round < 2; ++round) {
    log->clear();
    const double start = loop.now();
    driver.hostKey(kCapsLock, true);
    driver.hostKey(kCapsLock, false);
    loop.advance(0.029);
    EXPECT_EQ(log->of("kbd"), (Lines{"key 58 down"}));
    loop.advance(0.002);
    ASSERT_EQ(log->of("kbd"), (Lines{"key 58 down", "key 58 up"}));
    EXPECT_NEAR(log->times.back() - start, 0.030, 1e-6);
  }
}

TEST_F(GuestViewInputTest, EnteringCaptureBringsTheGuestCapsLockInLine) {
  struct Case {
    bool hostCaps;
    uint8_t guestLEDs;
    bool tap;
  };
  for (const Case& c : {Case{true, 0, true}, Case{true, 2, false}, Case{false, 2, true}, Case{false, 0, false}}) {
    view->setCaptured(false);
    log->clear();
    usb->leds = c.guestLEDs;
    ui::NSApplication::shared().noteModifiers(c.hostCaps ? Flag::capsLock : 0);
    view->setCaptured(true);
    loop.advance(0.05);
    const bool tapped = !log->lines.empty() && log->lines[0] == "kbd key 58 down";
    EXPECT_EQ(tapped, c.tap) << "host " << c.hostCaps << " leds " << int(c.guestLEDs);
  }
}

TEST_F(GuestViewInputTest, ControlOptionLeavesCaptureAfterSendingTheModifiers) {
  capture();
  driver.hostKey(kLeftCtrl, true);
  driver.hostKey(kLeftAlt, true, Flag::control);
  EXPECT_FALSE(view->captured());
  EXPECT_EQ(log->lines, (Lines{"kbd key 29 down", "kbd key 56 down", "capture off"}));
}

TEST_F(GuestViewInputTest, LosingKeyFocusReleasesHeldKeysAndCapture) {
  capture();
  driver.hostKey(kA, true, 0, "a");
  driver.hostKey(kLeftCtrl, true);
  log->clear();
  auto other = ui::NSWindow::make(CGRect(0, 0, 200, 100), ui::NSWindowStyle::titled);
  other->makeKeyAndOrderFront();
  driver.settle();
  EXPECT_FALSE(view->captured());
  // Newest first, each to the keyboard that took its press.
  auto kbdLines = log->of("kbd");
  ASSERT_GE(kbdLines.size(), 2u);
  EXPECT_EQ(kbdLines[0], "key 29 up");
  EXPECT_EQ(kbdLines[1], "key 30 up");
  EXPECT_TRUE(log->of("usb").empty());
  EXPECT_TRUE(view->held.isEmpty());
}

TEST_F(GuestViewInputTest, PointerIsClampedToTheFittedPicture) {
  // A wide view: the 16:10 picture sits in the middle with bars left and right.
  parts.window->setFrame(parts.window->frameRectForContentRect(CGRect(0, 0, 1600, 524)));
  parts.controller->content->setFrame(CGRect(0, 0, 1600, 524));
  ASSERT_EQ(view->frame().width(), 1600);
  ASSERT_GT(view->fit.rect.minX(), 100);
  const double midY = 250;
  driver.click(*view, {10, midY});                    // in the left bar
  driver.click(*view, {1590, midY});                  // in the right bar
  driver.click(*view, {800, midY});                   // the middle
  std::vector<int64_t> xs;
  for (auto& line : log->of("tab")) {
    long long x, y;
    int b;
    ASSERT_EQ(std::sscanf(line.c_str(), "pointer %lld %lld %d", &x, &y, &b), 3) << line;
    xs.push_back(x);
  }
  ASSERT_EQ(xs.size(), 6u);  // press and release of each click
  EXPECT_EQ(xs[0], 0);
  EXPECT_EQ(xs[2], 32767);
  EXPECT_NEAR(double(xs[4]), 16383.5, 1.0);
  EXPECT_TRUE(log->of("usb").empty());
}

TEST_F(GuestViewInputTest, ButtonsTravelInTheMaskAndTheWheelSendsOneStep) {
  driver.click(*view, {100, 100});
  driver.click(*view, {100, 100}, 1);
  auto lines = log->of("tab");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].back(), '1');
  EXPECT_EQ(lines[1].back(), '0');
  EXPECT_EQ(lines[2].back(), '2');
  EXPECT_EQ(lines[3].back(), '0');
  log->clear();
  driver.scroll(*view, {100, 100}, 0, 3);
  driver.scroll(*view, {100, 100}, 0, -1);
  driver.scroll(*view, {100, 100}, 4, 0);  // horizontal: nothing
  EXPECT_EQ(log->of("tab"), (Lines{"wheel 1", "wheel -1"}));
  EXPECT_TRUE(log->of("usb").empty());
}

TEST_F(GuestViewInputTest, AbsolutePointerHookTakesThePointerAndAClickDoesNotCapture) {
  auto takeover = std::make_shared<FakeScreenTakeover>();
  takeover->at = std::make_pair(int64_t(5), int64_t(6));
  view->setScreenTakeover(takeover);
  driver.click(*view, {100, 100});
  EXPECT_FALSE(view->captured());
  EXPECT_EQ(log->of("tab"), (Lines{"pointer 5 6 1", "pointer 5 6 0"}));
}

TEST_F(GuestViewInputTest, AScreenTakeoverThatIsGoneStillHoldsThePointerUntilItIsEnded) {
  auto takeover = std::make_shared<FakeScreenTakeover>();
  takeover->at = std::make_pair(int64_t(5), int64_t(6));
  view->setScreenTakeover(takeover);
  takeover.reset();
  driver.click(*view, {100, 100});
  EXPECT_FALSE(view->captured()) << "seamless mode's hold outlives it";
  EXPECT_TRUE(log->of("tab").empty()) << "its pointer goes nowhere";
  view->endScreenTakeover();
  EXPECT_FALSE(view->screenTakenOver());
  driver.click(*view, {100, 100});
  EXPECT_TRUE(view->captured());
  EXPECT_EQ(log->of("tab").size(), 2u);
}

}  // namespace
}  // namespace pivla::windowtest
