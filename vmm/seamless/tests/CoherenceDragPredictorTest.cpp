/*
 * Drives a predictor that moves a window on the host ahead of the guest during a mouse drag, using
 * scripted events with explicit times. A press arms it, then either a guest report that fits the
 * pointer's path or, if allowed, a small movement starts the dragging phase. Button up leads to
 * settling until the guest catches up or a deadline passes. How a prediction ended is kept as a
 * release value that the caller collects once. Time comes from the arguments, so times in a script
 * must not run backwards.
 */
#include "vmm/seamless/CoherenceDragPredictor.h"

#include <gtest/gtest.h>

#include <variant>

namespace davoz {
namespace {

using P = CoherenceDragPredictor;
using Rect = VDisplayPCI::Rect;
using Phase = P::Phase;
using Release = P::Release;

// Predictions add the pointer's movement to this rectangle: a press at x = 10 and a drag to 30 put
// the left edge at 120.
const Rect kStart{100, 100, 400, 300};

// One step of a drag script: an event, what it must return, and the phase after it.
struct Down { double x, y, t; bool speculate = false; bool background = false; };
// An empty expectation means that no predicted rectangle is returned, as while the predictor is
// merely armed.
struct Drag { double x, y, t; std::optional<Rect> expect = std::nullopt; };
struct Up { double x, y, t; };
// The flag drawn separates a position whose pixels have arrived from one that was merely reported;
// settling treats the two differently.
struct Guest { Rect r; bool drawn; double t; bool expect; };
struct Frame { double t; bool expect; };
struct Tick { double t; bool expect; };
using Event = std::variant<Down, Drag, Up, Guest, Frame, Tick>;
struct Step {
  Event event;
  Phase phase;
};
// The release is collected after the last step, so a script may end in dragging and still expect a
// rejection from an earlier step.
struct Script {
  const char* name;
  std::vector<Step> steps;
  std::optional<Release> release;
  std::optional<double> deadline = std::nullopt;  // nextDeadline after the last step
};

Rect at(int x, int y, int w = 400, int h = 300) { return Rect{x, y, w, h}; }

// Replays a script against a predictor that must be new, checking return value and phase after
// every step so that a failure names the step where behaviour first went wrong.
void run(P& p, const Script& s) {
  for (size_t i = 0; i < s.steps.size(); ++i) {
    const auto& step = s.steps[i];
    SCOPED_TRACE(::testing::Message() << s.name << " step " << i);
    if (auto* e = std::get_if<Down>(&step.event)) {
      p.mouseDown(7, {e->x, e->y}, kStart, e->t, e->speculate, e->background);
    } else if (auto* e = std::get_if<Drag>(&step.event)) {
      EXPECT_EQ(p.mouseDragged({e->x, e->y}, e->t), e->expect);
    } else if (auto* e = std::get_if<Up>(&step.event)) {
      p.mouseUp({e->x, e->y}, e->t);
    } else if (auto* e = std::get_if<Guest>(&step.event)) {
      EXPECT_EQ(p.guest(7, e->r, e->drawn, e->t), e->expect);
    } else if (auto* e = std::get_if<Frame>(&step.event)) {
      EXPECT_EQ(p.frame(e->t), e->expect);
    } else if (auto* e = std::get_if<Tick>(&step.event)) {
      EXPECT_EQ(p.tick(e->t), e->expect);
    }
    EXPECT_EQ(p.phase(), step.phase);
  }
  // Checked only when a script sets it; a script without a deadline makes no statement about there
  // being none.
  if (s.deadline) {
    ASSERT_TRUE(p.nextDeadline()) << s.name;
    EXPECT_NEAR(*p.nextDeadline(), *s.deadline, 1e-9) << s.name;
  }
  EXPECT_EQ(p.takeRelease(), s.release) << s.name;
  // Taking the release clears it, so a second call must come back empty; otherwise a caller would
  // handle the same ending twice.
  EXPECT_EQ(p.takeRelease(), std::nullopt) << s.name;
}

// Engaging tolerates a guest that lags: a report at x = 120 means 20 pixels of movement, which the
// pointer had at 0.1, and it still counts at 0.4. A sample 0.45 old no longer does. A report
// between two samples also fits, even 5 pixels off the line. Speculation starts at 6 pixels, not
// 5, and is given up 0.09 after it began, or 0.4 for a background window, counted from the first
// predicted drag and not from the press.
TEST(CoherenceDragPredictor, Scripts) {
  // Settling ends at button up + 1.0 (0.3 gives 1.3). A drawn report that is still off shortens
  // this to button up + 0.25, so reports at 0.31 and 0.4 both lead to 0.55. A drawn position 2
  // pixels off matches, 5 pixels off snaps at the deadline, and a changed size snaps at once. An
  // undrawn position that fits needs two frames, which may already have passed during the drag. A
  // confirmed drag survives being off the path until 0.25 later, but a resize aborts it
  // immediately.
  const Script scripts[] = {
      {"click", {{Down{10, 10, 0}, Phase::armed}, {Up{10, 10, 0.1}, Phase::idle}}, std::nullopt},
      {"report at start does not engage",
       {{Down{10, 10, 0}, Phase::armed}, {Guest{kStart, true, 0.1, false}, Phase::armed}},
       std::nullopt},
      {"lagging guest engages",
       {{Down{10, 10, 0}, Phase::armed},
        {Drag{30, 10, 0.1}, Phase::armed},
        {Drag{80, 10, 0.3}, Phase::armed},
        {Guest{at(120, 100), false, 0.4, true}, Phase::dragging}},
       std::nullopt},
      {"too old sample does not engage",
       {{Down{10, 10, 0}, Phase::armed},
        {Drag{30, 10, 0.05}, Phase::armed},
        {Drag{300, 10, 0.5}, Phase::armed},
        {Guest{at(120, 100), false, 0.5, false}, Phase::armed}},
       std::nullopt},
      {"between two samples",
       {{Down{0, 0, 0}, Phase::armed},
        {Drag{10, 0, 0.1}, Phase::armed},
        {Drag{50, 0, 0.2}, Phase::armed},
        {Drag{300, 0, 0.25}, Phase::armed},
        {Guest{at(130, 105), false, 0.3, true}, Phase::dragging}},
       std::nullopt},
      {"settle matched when drawn 2 px off",
       {{Down{0, 0, 0}, Phase::armed},
        {Drag{50, 0, 0.1}, Phase::armed},
        {Guest{at(150, 100), false, 0.15, true}, Phase::dragging},
        {Drag{100, 0, 0.2, at(200, 100)}, Phase::dragging},
        {Up{100, 0, 0.3}, Phase::settling},
        {Guest{at(202, 100), true, 0.35, true}, Phase::idle}},
       Release::matched},
      {"settle snapped 5 px off after grace",
       {{Down{0, 0, 0}, Phase::armed},
        {Drag{50, 0, 0.1}, Phase::armed},
        {Guest{at(150, 100), false, 0.15, true}, Phase::dragging},
        {Up{100, 0, 0.3}, Phase::settling},
        {Guest{at(205, 100), true, 0.4, false}, Phase::settling},
        {Tick{0.54, false}, Phase::settling},
        {Tick{0.55, true}, Phase::idle}},
       Release::snapped},
      {"settle snapped at once on size change",
       {{Down{0, 0, 0}, Phase::armed},
        {Drag{50, 0, 0.1}, Phase::armed},
        {Guest{at(150, 100), false, 0.15, true}, Phase::dragging},
        {Up{100, 0, 0.3}, Phase::settling},
        {Guest{at(205, 100, 404), true, 0.31, true}, Phase::idle}},
       Release::snapped},
      {"settle timeout",
       {{Down{0, 0, 0}, Phase::armed},
        {Drag{50, 0, 0.1}, Phase::armed},
        {Guest{at(150, 100), false, 0.15, true}, Phase::dragging},
        {Up{100, 0, 0.3}, Phase::settling},
        {Tick{1.29, false}, Phase::settling}},
       std::nullopt, 1.3},
      {"drawn report shortens the deadline",
       {{Down{0, 0, 0}, Phase::armed},
        {Drag{50, 0, 0.1}, Phase::armed},
        {Guest{at(150, 100), false, 0.15, true}, Phase::dragging},
        {Up{100, 0, 0.3}, Phase::settling},
        {Guest{at(160, 100), true, 0.31, false}, Phase::settling}},
       std::nullopt, 0.55},
      {"matched at button up after minFrames",
       {{Down{0, 0, 0}, Phase::armed},
        {Drag{50, 0, 0.1}, Phase::armed},
        {Guest{at(150, 100), false, 0.15, true}, Phase::dragging},
        {Frame{0.16, false}, Phase::dragging},
        {Frame{0.17, false}, Phase::dragging},
        {Up{50, 0, 0.2}, Phase::idle}},
       Release::matched},
      {"settle by frames",
       {{Down{0, 0, 0}, Phase::armed},
        {Drag{50, 0, 0.1}, Phase::armed},
        {Guest{at(150, 100), false, 0.15, true}, Phase::dragging},
        {Up{52, 0, 0.2}, Phase::settling},
        {Frame{0.21, false}, Phase::settling},
        {Frame{0.22, true}, Phase::idle}},
       Release::matched},
      {"confirmed drag aborted by resize",
       {{Down{0, 0, 0}, Phase::armed},
        {Drag{50, 0, 0.1}, Phase::armed},
        {Guest{at(150, 100), false, 0.15, true}, Phase::dragging},
        {Guest{at(150, 100, 420), false, 0.2, true}, Phase::idle}},
       Release::aborted},
      {"confirmed drag aborted off trajectory",
       {{Down{0, 0, 0}, Phase::armed},
        {Drag{50, 0, 0.1}, Phase::armed},
        {Guest{at(150, 100), false, 0.15, true}, Phase::dragging},
        {Guest{at(150, 400), false, 0.2, false}, Phase::dragging},
        {Guest{at(150, 400), false, 0.45, true}, Phase::idle}},
       Release::aborted},
      {"speculation confirmed",
       {{Down{0, 0, 0, true}, Phase::armed},
        {Drag{5, 0, 0.01}, Phase::armed},
        {Drag{6, 0, 0.02, at(106, 100)}, Phase::dragging},
        {Guest{at(106, 100), false, 0.05, true}, Phase::dragging}},
       std::nullopt},
      {"speculation rejected on second mismatch, back to armed",
       {{Down{0, 0, 0, true}, Phase::armed},
        {Drag{6, 0, 0.02, at(106, 100)}, Phase::dragging},
        {Guest{at(300, 300), false, 0.03, false}, Phase::dragging},
        {Guest{at(300, 300), false, 0.04, true}, Phase::armed},
        {Drag{60, 0, 0.05}, Phase::armed},
        {Guest{at(160, 100), false, 0.06, true}, Phase::dragging}},
       Release::rejected},
      {"foreground speculation times out at 0.09",
       {{Down{0, 0, 0, true}, Phase::armed},
        {Drag{6, 0, 1.0, at(106, 100)}, Phase::dragging},
        {Tick{1.08, false}, Phase::dragging},
        {Tick{1.09, true}, Phase::armed}},
       Release::rejected},
      {"background speculation waits 0.4",
       {{Down{0, 0, 0, true, true}, Phase::armed},
        {Drag{6, 0, 1.0, at(106, 100)}, Phase::dragging},
        {Tick{1.3, false}, Phase::dragging}},
       std::nullopt, 1.4},
      {"new press cancels an active drag",
       {{Down{0, 0, 0, true}, Phase::armed},
        {Drag{6, 0, 0.02, at(106, 100)}, Phase::dragging},
        {Down{0, 0, 0.1}, Phase::armed}},
       Release::cancelled},
  };
  for (const auto& s : scripts) {
    // A new predictor per script keeps samples, phase and an uncollected release from reaching the
    // next one.
    P p;
    run(p, s);
  }
}

TEST(CoherenceDragPredictor, MismatchLimitZeroRejectsFirst) {
  P p;
  // The limit counts the mismatches that are tolerated. By default one is forgiven and the second
  // rejects, as the script above shows; with 0 the first report off the path ends the speculation.
  p.speculateMismatchLimit = 0;
  p.mouseDown(7, {0, 0}, kStart, 0, true, false);
  // Speculation must really be running here, or the following report would not count as a
  // mismatch.
  ASSERT_TRUE(p.mouseDragged({6, 0}, 0.01));
  EXPECT_TRUE(p.guest(7, at(300, 300), false, 0.02));
  EXPECT_EQ(p.phase(), Phase::armed);
}

TEST(CoherenceDragPredictor, OtherWindowIgnoredAndCancel) {
  P p;
  p.mouseDown(7, {0, 0}, kStart, 0, false, false);
  p.mouseDragged({50, 0}, 0.1);
  // The rectangle fits the pointer's path exactly, so it is the window id alone that keeps this
  // report from starting the drag.
  EXPECT_FALSE(p.guest(8, at(150, 100), false, 0.1));
  EXPECT_EQ(p.phase(), Phase::armed);
  // Cancelling an armed predictor leaves a release, unlike a plain click. Cancelling again while
  // idle leaves none, so repeated calls are harmless.
  p.cancel();
  EXPECT_EQ(p.phase(), Phase::idle);
  EXPECT_EQ(p.takeRelease(), Release::cancelled);
  p.cancel();
  EXPECT_EQ(p.takeRelease(), std::nullopt);
  EXPECT_FALSE(p.nextDeadline());
}

TEST(CoherenceDragPredictor, PredictionRoundsHalvesAwayFromZero) {
  P p;
  p.mouseDown(7, {0, 0}, kStart, 0, false, false);
  // The movement is rounded before it is added: -2.5 becomes -3 and gives 97. Rounding the sum
  // 97.5 would give 98, and the window would move unevenly in the two directions.
  EXPECT_EQ(p.predicted({2.5, -2.5}), at(103, 97));
  // The tolerance is inclusive and covers position and size: all four values differ by exactly 3.
  EXPECT_TRUE(P::near(at(0, 0), at(3, -3, 403, 297), 3));
  EXPECT_FALSE(P::near(at(0, 0), at(4, 0), 3));
}

}  // namespace
}  // namespace davoz
