/*
 * Checks the display state that is saved with a suspended VM and used again on resume. infoEntry
 * writes the state as one "display=" entry, appended places it in a semicolon-separated info
 * string, and parse reads it back or refuses it. bestScreen and clampedFrame then fit a saved
 * window frame to the screens that exist now. ResumeDisplayHold is separate: it blocks automatic
 * display changes after a resume until the user makes one.
 */
#include <gtest/gtest.h>

#include "vmm/display/SuspendDisplayState.h"

namespace davoz {
namespace {

using Mode = SuspendDisplayState::Mode;
using Trigger = ResumeDisplayHold::Trigger;

SuspendDisplayState state(CGRect frame, Mode mode, int64_t gw, int64_t gh, double backing,
                          int64_t version = 1) {
  return SuspendDisplayState(frame, mode, gw, gh, backing, version);
}

// The fields are version, x, y, width, height, mode, guest width, guest height and backing. Whole
// numbers lose their decimal point, and others get the digits needed to read the same double back,
// as the sixteen for 1/3 show.
TEST(SuspendDisplayState, InfoEntryWritesWholeNumbersAsIntegers) {
  EXPECT_EQ(state({100, 200, 1280, 800}, Mode::fit, 2560, 1600, 2).infoEntry(),
            "display=1,100,200,1280,800,fit,2560,1600,2");
  EXPECT_EQ(state({-1440.5, 0, 1280, 800.25}, Mode::actual, 1920, 1080, 1).infoEntry(),
            "display=1,-1440.5,0,1280,800.25,actual,1920,1080,1");
  EXPECT_EQ(state({0.1, 1e15, 2.25, 3}, Mode::full, 1, 1, 1.0 / 3).infoEntry(),
            "display=1,0.1,1e+15,2.25,3,full,1,1,0.3333333333333333");
}

TEST(SuspendDisplayState, AppendedReplacesTheOldEntryAndDropsEmptyPieces) {
  auto s = state({1, 2, 3, 4}, Mode::fit, 10, 20, 2);
  // The other entries keep their order and the new one goes last, even where the old one stood in
  // the middle. The gap left by ";;" disappears.
  EXPECT_EQ(s.appended("agent=3;display=1,0,0,10,10,fit,10,10,1;;created=5"),
            "agent=3;created=5;" + s.infoEntry());
  EXPECT_EQ(s.appended(""), s.infoEntry());
  EXPECT_EQ(s.appended("agent=3;created=5"), "agent=3;created=5;" + s.infoEntry());
}

TEST(SuspendDisplayState, ParseReadsBackWhatAppendedWrote) {
  // The states are compared exactly, so a digit lost from 1/3 or 0.1 would fail. The third sits at
  // the edge of the accepted ranges: 999999.5 is just below 1,000,000, and 16384 and 16 are the
  // largest guest width and backing.
  for (auto s : {state({100, 200, 1280, 800}, Mode::fit, 2560, 1600, 2),
                 state({-1440.5, 0.1, 1280, 800.25}, Mode::actual, 1920, 1080, 1.0 / 3),
                 state({0, 0, 999999.5, 1}, Mode::full, 16384, 1, 16, 7)}) {
    SCOPED_TRACE(s.infoEntry());
    EXPECT_EQ(SuspendDisplayState::parse(s.appended("agent=-;created=1700000000")), s);
  }
}

TEST(SuspendDisplayState, ParseRejectsMalformedOrOutOfRangeEntries) {
  // One bad field refuses the whole entry; nothing is clamped or replaced by a default. The rows
  // come in pairs with the round trip above: 16384 is read there and 16385 refused here, and
  // likewise 16 and 17 for the backing.
  const char* bad[] = {
      "",
      "agent=3",
      "display=1,0,0,10,10,fit,10,10",          // eight fields
      "display=1,0,0,10,10,Fit,10,10,1",        // mode is case-sensitive
      "display=1,0,0,10,10,fit,0,10,1",         // guest width 0
      "display=1,0,0,10,10,fit,16385,10,1",     // guest width beyond 16384
      "display=1,0,0,10,10,fit,10,10,0",        // backing 0
      "display=1,0,0,10,10,fit,10,10,17",       // backing beyond 16
      "display=1,0,0,1000000,10,fit,10,10,1",   // width 1,000,000
      "display=1, 100,0,10,10,fit,10,10,1",     // leading space
      "display=0,0,0,10,10,fit,10,10,1",        // version below 1
      "display=1,0,0,10,-10,fit,10,10,1",       // negative height
      "display=1,1000000,0,10,10,fit,10,10,1",  // x too far away
      "display=1,nan,0,10,10,fit,10,10,1",      // not finite
      "display=1,inf,0,10,10,fit,10,10,1",
      "display=1,0,0,10,10,fit,10,10,1x",   // trailing text
      "display=1.0,0,0,10,10,fit,10,10,1",  // version is an integer
      "display=+-1,0,0,10,10,fit,10,10,1",
      "display=1,0,0,10,10,fit,,10,1",
  };
  for (const char* info : bad) {
    SCOPED_TRACE(info);
    EXPECT_FALSE(SuspendDisplayState::parse(info));
  }
}

TEST(SuspendDisplayState, ParseTakesTheFirstEntryAndIgnoresExtraFields) {
  // A higher version with an additional field is still read, and a plus sign is allowed on a
  // number. The later entry is valid too but is not looked at.
  auto s = SuspendDisplayState::parse(
      "agent=1;display=2,+5,-6.5,10,20,full,30,40,1.5,extra;display=1,0,0,1,1,fit,1,1,1");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, state({5, -6.5, 10, 20}, Mode::full, 30, 40, 1.5, 2));
}

TEST(SuspendDisplayState, BestScreen) {
  // The frame covers 100 x 100 of A and 200 x 50 of B: equal areas, the earlier screen wins.
  CGRect a(0, 0, 100, 100), b(100, 0, 200, 50), frame(0, 0, 300, 100);
  EXPECT_EQ(SuspendDisplayState::bestScreen(frame, {a, b}), a);
  EXPECT_EQ(SuspendDisplayState::bestScreen(frame, {b, a}), b);
  // This frame starts at x = 150, beyond A, and overlaps B by 150 x 50.
  EXPECT_EQ(SuspendDisplayState::bestScreen(CGRect(150, 0, 300, 100), {a, b}), b);
  // On no screen (or only touching one): the first screen.
  EXPECT_EQ(SuspendDisplayState::bestScreen(CGRect(5000, 5000, 10, 10), {b, a}), b);
  // The frame begins at x = 300, where B ends, so the overlap has no area and B gains nothing from
  // the contact.
  EXPECT_EQ(SuspendDisplayState::bestScreen(CGRect(300, 0, 10, 10), {a, b}), a);
  EXPECT_FALSE(SuspendDisplayState::bestScreen(frame, {}));
}

TEST(SuspendDisplayState, ClampedFrame) {
  struct Case {
    CGRect frame, visible, expected;
  };
  // The size is settled first, at least the minimum and at most the visible area, and then the
  // origin is moved just far enough to fit: 5000 becomes 1440 - 800 = 640. Where the two bounds
  // conflict, the visible area wins, as 200 x 150 shows. An empty visible frame leaves the input
  // untouched, without even applying the minimum.
  const Case cases[] = {
      {{5000, 5000, 800, 600}, {0, 0, 1440, 900}, {640, 300, 800, 600}},
      {{0, 0, 2000, 100}, {0, 0, 1440, 900}, {0, 0, 1440, 240}},
      {{-500, 100, 100, 100}, {-1440, 0, 1440, 900}, {-500, 100, 320, 240}},
      {{10, 10, 100, 100}, {0, 0, 200, 150}, {0, 0, 200, 150}},  // visible below the minimum
      {{10, 10, 100, 100}, {0, 0, 0, 900}, {10, 10, 100, 100}},  // empty visible frame
  };
  for (const auto& c : cases)
    EXPECT_EQ(SuspendDisplayState::clampedFrame(c.frame, c.visible, {320, 240}), c.expected);
}

// allows is more than a query: a user trigger is let through and also ends the hold for good, so
// agentLogon is refused before userResize and accepted after it. A refused trigger leaves the hold
// active.
TEST(ResumeDisplayHold, UserActionsEndTheHold) {
  ResumeDisplayHold hold(true);
  EXPECT_FALSE(hold.allows(Trigger::agentLogon));
  EXPECT_FALSE(hold.allows(Trigger::restoredFullScreen));
  EXPECT_TRUE(hold.active);
  EXPECT_TRUE(hold.allows(Trigger::userResize));
  EXPECT_FALSE(hold.active);
  EXPECT_TRUE(hold.allows(Trigger::agentLogon));

  // Each trigger gets a hold of its own, because the first one allowed would end a shared one.
  for (Trigger t : {Trigger::userFullScreen, Trigger::userDisplaySetting}) {
    ResumeDisplayHold h(true);
    EXPECT_TRUE(h.allows(t));
    EXPECT_EQ(h, ResumeDisplayHold(false));
  }
  // A hold that starts inactive lets automatic and user triggers through alike.
  ResumeDisplayHold fresh(false);
  for (Trigger t : {Trigger::userResize, Trigger::userFullScreen, Trigger::restoredFullScreen,
                    Trigger::userDisplaySetting, Trigger::agentLogon})
    EXPECT_TRUE(fresh.allows(t));
}

}  // namespace
}  // namespace davoz
