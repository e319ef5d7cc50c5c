/*
 * Drives simulated keyboard, mouse and scroll input through a real window and checks the NSEvent
 * objects that a recording view receives. Most tests share a fixture with one key window whose
 * first responder is that view: the driver injects host input, the view appends what arrives to
 * its event list, and the assertions read the list in order. One test feeds positions straight
 * into a PointerMotion of its own, with no window. Modifier state, keyboard layout, monitors and
 * mouse association are held outside the fixture, so the tests reset or restore what they change.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCursor>
#include <QWidget>

#include "platform/ui/Backing.h"
#include "platform/ui/Cursor.h"
#include "platform/ui/tests/UITestSupport.h"

namespace {

using namespace ui;
using uitest::Recorder;
using uitest::UITest;

// Fixture geometry matters to the expected numbers below: the view's origin is (50, 40) in the
// window and its size is 200 by 100, so a point (10, 20) in the view is (60, 60) in the window.
class EventTest : public UITest {
 protected:
  void SetUp() override {
    // The application object is shared between tests and remembers modifiers, so a Caps Lock left
    // on by an earlier test would otherwise show up in the flags checked here.
    NSApplication::shared().noteModifiers(0);
    w = window(CGRect(100, 100, 400, 300));
    view = Recorder::make(CGRect(50, 40, 200, 100));
    w->contentView()->addSubview(view);
    w->makeKeyAndOrderFront();
    // Key events are expected in this view's list, so it must be first responder, and it has to be
    // in the window's view tree before it is made so.
    w->makeFirstResponder(view);
  }
  // The layout is a global setting; an ISO case must not leak into the tests that follow it.
  void TearDown() override { setKeyboardLayoutType(KeyboardLayoutType::ANSI); }
  std::shared_ptr<NSWindow> w;
  std::shared_ptr<Recorder> view;
};

// One row of the key table: the first fields are the input, and type, keyCode and flags are the
// event expected from it.
struct KeyCase {
  const char* name;
  KeyboardLayoutType layout;
  uint16_t linuxCode;  // the host's physical key
  // Modifiers the host reports along with the key, not counting the change this key itself makes.
  // Left Ctrl with shift held is therefore expected to give ctrl and shift together.
  NSEventModifierFlags held;
  NSEventType type;
  uint16_t keyCode;
  NSEventModifierFlags flags;
};
// googletest finds this overload through the namespace of KeyCase, so it must stay beside the
// type. Failures then print the case name instead of the struct's raw bytes.
void PrintTo(const KeyCase& c, std::ostream* out) { *out << c.name; }

// WithParamInterface adds the parameter to a fixture that already is a test; TestWithParam would
// bring in a second Test base.
class KeyTranslationTest : public EventTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(KeyTranslationTest, HostKeyBecomesThePlatformKeyCode) {
  const auto& c = GetParam();
  // The layout has to be set before the key is sent, because the same host key 41 gives key code
  // 50 on ANSI and 10 on ISO.
  setKeyboardLayoutType(c.layout);
  driver.hostKey(c.linuxCode, true, c.held);
  ASSERT_EQ(view->events.size(), 1u);
  const NSEvent& e = view->events[0];
  EXPECT_EQ(e.type, c.type);
  EXPECT_EQ(e.keyCode, c.keyCode);
  // The mask drops the bits that tell left keys from right ones, so the table lists plain cmd for
  // both Super keys; their key codes, 55 and 54, still differ.
  EXPECT_EQ(e.modifierFlags & NSEventModifierFlag::deviceIndependentFlagsMask, c.flags);
  EXPECT_EQ(e.windowNumber, w->windowNumber());
}

constexpr auto ANSI = KeyboardLayoutType::ANSI;
constexpr auto ISO = KeyboardLayoutType::ISO;
constexpr auto down = NSEventType::keyDown;
constexpr auto flags = NSEventType::flagsChanged;
constexpr auto cmd = NSEventModifierFlag::command;
constexpr auto shift = NSEventModifierFlag::shift;
constexpr auto opt = NSEventModifierFlag::option;
constexpr auto ctrl = NSEventModifierFlag::control;

// The last argument turns each row's name into the test's suffix, so names must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeyTranslationTest,
    ::testing::Values(
        KeyCase{"LetterA", ANSI, 30, 0, down, 0, 0},
        KeyCase{"LetterZ_ISO", ISO, 44, 0, down, 6, 0},
        KeyCase{"LetterYWithShift", ANSI, 21, shift, down, 16, shift},
        KeyCase{"Digit1", ANSI, 2, 0, down, 18, 0},
        KeyCase{"Return", ANSI, 28, 0, down, 36, 0},
        KeyCase{"KeypadEnter", ANSI, 96, 0, down, 76, 0},
        KeyCase{"ForwardDelete", ANSI, 111, 0, down, 117, 0},
        KeyCase{"F11", ANSI, 87, 0, down, 103, 0},
        KeyCase{"LeftArrowWithCommand", ANSI, 105, cmd, down, 123, cmd},
        // The key left of "1" and the key next to the left Shift swap codes between layouts.
        KeyCase{"GraveKeyANSI", ANSI, 41, 0, down, 50, 0},
        KeyCase{"GraveKeyISO", ISO, 41, 0, down, 10, 0},
        KeyCase{"Key102ndISO", ISO, 86, 0, down, 50, 0},
        KeyCase{"Key102ndANSI", ANSI, 86, 0, down, 10, 0},
        // Modifier keys arrive as flag changes carrying the new state.
        KeyCase{"LeftSuperIsCommand", ANSI, 125, 0, flags, 55, cmd},
        KeyCase{"RightSuperIsRightCommand", ANSI, 126, 0, flags, 54, cmd},
        KeyCase{"RightAltIsRightOption", ANSI, 100, 0, flags, 61, opt},
        KeyCase{"LeftCtrlWithShiftHeld", ANSI, 29, shift, flags, 59, ctrl | shift},
        KeyCase{"CapsLockTurnsOn", ANSI, 58, 0, flags, 57, NSEventModifierFlag::capsLock}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EventTest, ModifierReleaseClearsItsBitAndCapsLockToggles) {
  driver.hostKey(42, true);                                    // Shift down
  // The flags passed with a release still include the key being released; the event must come out
  // without it.
  driver.hostKey(42, false, NSEventModifierFlag::shift);       // Shift up
  driver.hostKey(58, true);                                    // Caps Lock on
  driver.hostKey(58, false);                                   // its release: no event
  // The host passes no modifiers here, yet the event must carry Caps Lock: the lock state is
  // remembered from the earlier press, not read from this call.
  driver.hostKey(30, true, 0, "A");                            // a letter with Caps Lock on
  driver.hostKey(58, true);                                    // Caps Lock off
  // Six host keys give five events, since the Caps Lock release adds none. Indexes from 3 on are
  // therefore one lower than the order of the calls.
  ASSERT_EQ(view->events.size(), 5u);
  EXPECT_EQ(view->events[0].modifierFlags & shift, shift);
  EXPECT_EQ(view->events[1].modifierFlags & shift, 0u);
  EXPECT_EQ(view->events[2].modifierFlags & NSEventModifierFlag::capsLock, NSEventModifierFlag::capsLock);
  EXPECT_EQ(view->events[3].type, NSEventType::keyDown);
  EXPECT_EQ(view->events[3].characters, "A");
  EXPECT_TRUE(view->events[3].modifierFlags & NSEventModifierFlag::capsLock);
  EXPECT_EQ(view->events[4].type, NSEventType::flagsChanged);
  EXPECT_FALSE(view->events[4].modifierFlags & NSEventModifierFlag::capsLock);
}

TEST_F(EventTest, EachCommandKeyCarriesItsOwnDeviceBit) {
  constexpr auto left = NSEventModifierFlag::deviceLeftCommand, right = NSEventModifierFlag::deviceRightCommand;
  driver.hostKey(125, true);                                       // left Command down
  driver.hostKey(126, true, NSEventModifierFlag::command);         // right Command down
  // The host flag says only that some Command key is down. The general bit must survive while the
  // right key is held, and only the left device bit may go.
  driver.hostKey(125, false, NSEventModifierFlag::command);        // left up, right still down
  driver.hostKey(126, false, NSEventModifierFlag::command);        // right up
  ASSERT_EQ(view->events.size(), 4u);
  EXPECT_EQ(view->events[0].modifierFlags & (left | right | cmd), left | cmd);
  EXPECT_EQ(view->events[1].modifierFlags & (left | right | cmd), left | right | cmd);
  EXPECT_EQ(view->events[2].modifierFlags & (left | right | cmd), right | cmd);
  EXPECT_EQ(view->events[3].modifierFlags & (left | right | cmd), 0u);
}

TEST_F(EventTest, ClicksCarryWindowLocationAndCount) {
  driver.click(*view, {10, 20});
  driver.doubleClick(*view, {10, 20});
  loop.advance(1.0);  // past the double-click interval
  driver.click(*view, {10, 20});
  // Releases are recorded as well, so only the presses are collected for the comparison.
  std::vector<int> downCounts;
  for (auto& e : view->events)
    if (e.type == NSEventType::leftMouseDown) downCounts.push_back(e.clickCount);
  // The double click continues the first click (same place, same moment): 2 and 3.
  EXPECT_EQ(downCounts, (std::vector<int>{1, 2, 3, 1}));
  // Window coordinates: the view's origin plus the point, from the window's lower left.
  EXPECT_EQ(view->events[0].locationInWindow, (CGPoint{60, 60}));
  EXPECT_EQ(view->convertPointFromView(view->events[0].locationInWindow, nullptr), (CGPoint{10, 20}));
}

TEST_F(EventTest, DragsAndReleaseGoToThePressedView) {
  // The end point is beyond the view's width of 200 but still inside the window: 50 + 300 gives
  // the window x of 350 checked below.
  driver.drag(*view, {10, 10}, {300, 10});  // ends outside the view
  ASSERT_GE(view->events.size(), 3u);
  EXPECT_EQ(view->events.front().type, NSEventType::leftMouseDown);
  EXPECT_EQ(view->events.back().type, NSEventType::leftMouseUp);
  EXPECT_EQ(view->events[view->events.size() - 2].type, NSEventType::leftMouseDragged);
  EXPECT_EQ(view->events.back().locationInWindow.x, 350);
}

TEST_F(EventTest, MouseEventsCarryTheMovementSinceThePreviousOne) {
  driver.drag(*view, {10, 60}, {40, 20}, 4);
  ASSERT_GE(view->events.size(), 5u);
  // Each step moves 7.5 points right and 10 down (view coordinates grow upwards, deltaY downwards).
  for (size_t i = 1; i + 1 < view->events.size(); ++i) {
    // The loop skips the press at index 0 and the release at the end. The tolerance of 0.51 admits
    // positions rounded to whole points, where a step of 7.5 shows up as 7 or 8.
    SCOPED_TRACE(i);
    EXPECT_EQ(view->events[i].type, NSEventType::leftMouseDragged);
    EXPECT_NEAR(view->events[i].deltaX, 7.5, 0.51);
    EXPECT_NEAR(view->events[i].deltaY, 10, 0.51);
  }
  EXPECT_EQ(view->events.back().deltaX, 0);  // released where the last drag was
  EXPECT_EQ(view->events.back().deltaY, 0);
}

TEST(PointerMotionTest, DetachedMouseKeepsTheCursorAndStillReportsMovement) {
  PointerMotion motion;
  std::vector<CGPoint> warps;
  // The callback only records where the cursor would be put, so this test never moves the real
  // one.
  motion.warp = [&](CGPoint p) { warps.push_back(p); };
  EXPECT_EQ(motion.moved({10, 10}), (CGPoint{0, 0}));  // nothing to measure from
  EXPECT_EQ(motion.moved({13, 6}), (CGPoint{3, -4}));
  EXPECT_TRUE(warps.empty());

  // From here on, movement is measured from (100, 100) and not from the last position (13, 6), so
  // (110, 95) gives (10, -5).
  motion.setAssociated(false, {100, 100});
  EXPECT_FALSE(motion.associated());
  EXPECT_EQ(motion.moved({110, 95}), (CGPoint{10, -5}));
  ASSERT_EQ(warps.size(), 1u);
  EXPECT_EQ(warps[0], (CGPoint{100, 100}));
  // The move the warp makes is no movement; the next one is measured from the held place again.
  EXPECT_EQ(motion.moved({100, 100}), (CGPoint{0, 0}));
  EXPECT_EQ(motion.moved({98, 107}), (CGPoint{-2, 7}));
  // Three moves were made while detached but only two warps: arriving at the held place must not
  // ask for another, or each warp would cause the next.
  EXPECT_EQ(warps.size(), 2u);

  motion.setAssociated(true, {100, 100});
  EXPECT_FALSE(motion.anchor());
  // Measured from the place given on reattaching: 130 - 100 = 30.
  EXPECT_EQ(motion.moved({130, 100}), (CGPoint{30, 0}));
  EXPECT_EQ(warps.size(), 2u);  // the cursor follows the mouse again
}

TEST_F(EventTest, DetachedMouseLeavesTheHostCursorWhereItWas) {
  QCursor::setPos(300, 250);
  CGAssociateMouseAndMouseCursorPosition(false);
  driver.drag(*view, {10, 10}, {60, 10}, 2);
  // Association is process-wide, so it is restored before the first assertion; a failing ASSERT
  // returns at once and would leave the mouse detached for later tests.
  CGAssociateMouseAndMouseCursorPosition(true);
  EXPECT_EQ(QCursor::pos(), QPoint(300, 250));
  ASSERT_EQ(view->events.size(), 4u);  // press, two drags, release
  // Every movement is measured from the held cursor, since it goes back there after each one.
  const QPoint press = view->backing().widget->mapToGlobal(QPoint(10, 90));
  const double fromHeld = press.x() - 300;
  // The drag covers 50 points in two steps of 25. The release repeats the last value instead of
  // giving 0 as in an attached drag, because it too is measured from the held cursor.
  const double expected[] = {fromHeld, fromHeld + 25, fromHeld + 50, fromHeld + 50};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(view->events[i].deltaX, expected[i], 0.51);
    EXPECT_NEAR(view->events[i].deltaY, press.y() - 250, 0.51);
  }
  EXPECT_TRUE(PointerMotion::shared().associated());
}

TEST_F(EventTest, MouseLocationIsTheHostPointerInScreenCoordinates) {
  QCursor::setPos(200, 150);
  const CGPoint at = NSEvent::mouseLocation();
  EXPECT_EQ(at.x, 200);
  // The toolkit counts from the first screen's top down, the platform from its bottom up.
  EXPECT_EQ(at.y, NSScreen::screens().front().frame.maxY() - 150);
  // The override replaces the host pointer until nullopt clears it, after which the earlier
  // reading must come back unchanged.
  setMouseLocationForTesting(CGPoint{5, 6});
  EXPECT_EQ(NSEvent::mouseLocation(), (CGPoint{5, 6}));
  setMouseLocationForTesting(std::nullopt);
  EXPECT_EQ(NSEvent::mouseLocation(), at);
}

TEST_F(EventTest, ScrollDeltasInLinesAndPixels) {
  driver.scroll(*view, {5, 5}, 0, 2);
  // The last argument marks the deltas as precise; the first scroll leaves it out and must come
  // through as not precise.
  driver.scroll(*view, {5, 5}, -7, 30, true);
  ASSERT_EQ(view->events.size(), 2u);
  EXPECT_EQ(view->events[0].scrollingDeltaY, 2);
  EXPECT_FALSE(view->events[0].hasPreciseScrollingDeltas);
  EXPECT_EQ(view->events[1].scrollingDeltaX, -7);
  EXPECT_EQ(view->events[1].scrollingDeltaY, 30);
  EXPECT_TRUE(view->events[1].hasPreciseScrollingDeltas);
}

TEST_F(EventTest, LocalMonitorsMaySwallowOrChangeEvents) {
  auto& app = NSApplication::shared();
  std::vector<uint16_t> seen;
  // Monitors run in the order they were added. Returning nullopt ends the event's journey, so
  // neither the second monitor nor the view gets the Q; returning an event passes that one on.
  auto swallowQ = app.addLocalMonitorForEvents(NSEventMaskFromType(NSEventType::keyDown),
                                               [&](const NSEvent& e) -> std::optional<NSEvent> {
                                                 seen.push_back(e.keyCode);
                                                 if (e.keyCode == 12) return std::nullopt;
                                                 return e;
                                               });
  auto retag = app.addLocalMonitorForEvents(NSEventMaskFromType(NSEventType::keyDown),
                                            [&](const NSEvent& e) -> std::optional<NSEvent> {
                                              NSEvent changed = e;
                                              changed.characters = "changed";
                                              return changed;
                                            });
  driver.hostKey(16, true, 0, "q");  // Q: swallowed by the first monitor
  driver.hostKey(17, true, 0, "w");
  driver.click(*view, {1, 1});         // not in the mask
  // Both monitors sit in the shared application, and the first one refers to the local vector
  // seen, so they must be gone before this test returns. The last Q then shows that events pass
  // untouched again.
  app.removeMonitor(swallowQ);
  app.removeMonitor(retag);
  driver.hostKey(16, true, 0, "q");
  EXPECT_EQ(seen, (std::vector<uint16_t>{12, 13}));
  std::vector<std::string> typed;
  for (auto& e : view->events)
    if (e.type == NSEventType::keyDown) typed.push_back(e.characters);
  EXPECT_EQ(typed, (std::vector<std::string>{"changed", "q"}));
}

TEST_F(EventTest, SyntheticEventsTakeTheMainQueue) {
  NSEvent e;
  e.type = NSEventType::keyDown;
  e.keyCode = 49;
  e.window = w;
  NSApplication::shared().postEvent(e);
  // Posting only queues the event; nothing reaches the view until the loop runs.
  EXPECT_TRUE(view->events.empty());
  loop.runUntilIdle();
  ASSERT_EQ(view->events.size(), 1u);
  EXPECT_EQ(view->events[0].keyCode, 49);
}

TEST_F(EventTest, TrackingAreasSeeEnterAndExit) {
  // Enter and exit events go to the area's owner, which is kept apart from the view so that its
  // list holds nothing else.
  auto owner = Recorder::make(CGRect());
  view->addTrackingArea({CGRect(0, 0, 50, 50), NSTrackingArea::mouseEnteredAndExited | NSTrackingArea::activeAlways, owner});
  // The area covers 0 to 50 both ways. (100, 80) is outside, (10, 10) enters, (20, 20) stays
  // inside and adds nothing, and (60, 10) exits.
  driver.moveMouse(*view, {100, 80});
  driver.moveMouse(*view, {10, 10});
  driver.moveMouse(*view, {20, 20});
  driver.moveMouse(*view, {60, 10});
  ASSERT_EQ(owner->events.size(), 2u);
  EXPECT_EQ(owner->events[0].type, NSEventType::mouseEntered);
  EXPECT_EQ(owner->events[1].type, NSEventType::mouseExited);
}

// An area is left when its view hides, or when the pointer leaves the window, even though no
// move is seen over it; it is entered again once the pointer comes back over it.
TEST_F(EventTest, TrackingAreasAreLeftWhenTheirViewHidesOrThePointerLeavesTheWindow) {
  auto inner = Recorder::make(CGRect(0, 0, 100, 100));
  view->addSubview(inner);
  auto owner = Recorder::make(CGRect());
  inner->addTrackingArea({CGRect(0, 0, 100, 100), NSTrackingArea::mouseEnteredAndExited | NSTrackingArea::activeAlways, owner});
  // Builds the list anew on each call, and the owner's events are never cleared, so each check
  // below repeats the whole sequence so far.
  auto types = [&] {
    std::vector<NSEventType> t;
    for (auto& e : owner->events) t.push_back(e.type);
    return t;
  };
  const auto in = NSEventType::mouseEntered, out = NSEventType::mouseExited;

  driver.moveMouse(*inner, {10, 10});
  inner->setHidden(true);
  driver.moveMouse(*inner, {20, 20});  // over where the view was
  EXPECT_EQ(types(), (std::vector<NSEventType>{in, out}));
  inner->setHidden(false);
  driver.moveMouse(*inner, {30, 30});
  EXPECT_EQ(types(), (std::vector<NSEventType>{in, out, in}));

  QEvent leave(QEvent::Leave);
  // sendEvent delivers at once and does not take ownership, so the result can be checked without
  // running the loop and the same stack event can be sent again below.
  QCoreApplication::sendEvent(w->backing().widget.data(), &leave);
  EXPECT_EQ(types(), (std::vector<NSEventType>{in, out, in, out}));
  // Leaving a widget inside the window is no leaving of the window.
  driver.moveMouse(*inner, {30, 30});
  QCoreApplication::sendEvent(inner->backing().widget.data(), &leave);
  EXPECT_EQ(types(), (std::vector<NSEventType>{in, out, in, out, in}));
}

}  // namespace
