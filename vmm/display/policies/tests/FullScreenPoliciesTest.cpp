/*
 * Checks the decisions made around full screen: whether a backing change needs a new guest size,
 * how window and guest return to their earlier state, and how a request waits for the exit to
 * finish. Restoring runs in steps: capture on entry, exitPlan on exit, then Pending::decide as
 * guest sizes arrive. The gate is stateful, so its test is one ordered sequence. The other tests
 * mostly use fresh values.
 */
#include <gtest/gtest.h>

#include <limits>

#include "vmm/display/policies/FullScreenPolicies.h"
#include "vmm/display/policies/tests/NonFinite.h"

namespace davoz {
namespace {

using FullScreenBackingChange::Decision;
using GuestResolutionPolicy::Choice;
using Mode = SuspendDisplayState::Mode;
using Pending = FullScreenRestore::Pending;

using policytest::kNaN;

// The defaults describe a valid move from backing 2 to 1 that ends in a request, so each case
// states only what it changes. The guest size is the view times the old backing: 1440 x 2 by 900 x
// 2.
struct BackingInputs {
  bool fullScreen = true, inTransition = false, coherence = false, autoResolution = true;
  std::optional<double> oldBacking = 2.0;
  double newBacking = 1.0;
  CGSize view{1440, 900};
  int guestW = 2880, guestH = 1800;
};

Decision decide(const BackingInputs& in) {
  return FullScreenBackingChange::decide(
      in.fullScreen, in.inTransition, in.coherence, in.autoResolution, in.oldBacking, in.newBacking,
      in.view, DisplayQuality::quality, FullScreenScale::automatic,
      GuestResolutionPolicy::ModeLimits::vdisplay(), in.guestW, in.guestH);
}

TEST(FullScreenBackingChange, ChecksInOrder) {
  struct Case {
    const char* name;
    BackingInputs in;
    Decision expected;
  };
  // The generic parameter accepts a different lambda for each row; each call starts from fresh
  // defaults, so no change leaks into the next case.
  auto with = [](auto change) {
    BackingInputs in;
    change(in);
    return in;
  };
  const Choice oneX{1440, 900, 1.0, {1440, 900}};
  // Every ignored case carries its reason, so comparing whole decisions also proves which check
  // answered first. The first row breaks several conditions at once for that purpose. A step from
  // 2.0 to 2.005 counts as no change.
  const Case cases[] = {
      {"not full screen, everything else invalid", with([](auto& i) {
         i.fullScreen = false, i.inTransition = true, i.coherence = true, i.newBacking = kNaN;
       }),
       Decision::ignore("tam ekran değil")},
      {"transition before seamless",
       with([](auto& i) { i.inTransition = true, i.coherence = true; }),
       Decision::ignore("tam ekran geçişi sürüyor")},
      {"seamless", with([](auto& i) { i.coherence = true; }), Decision::ignore("Kesintisiz kipte")},
      {"auto resolution off", with([](auto& i) { i.autoResolution = false; }),
       Decision::ignore("otomatik çözünürlük kapalı")},
      {"NaN backing", with([](auto& i) { i.newBacking = kNaN; }),
       Decision::ignore("geçersiz backing")},
      {"zero backing", with([](auto& i) { i.newBacking = 0; }),
       Decision::ignore("geçersiz backing")},
      {"2.0 to 2.005", with([](auto& i) { i.newBacking = 2.005; }),
       Decision::ignore("backing değişmedi")},
      {"empty view", with([](auto& i) {
         i.view = {0, 0};
       }),
       Decision::ignore("görünümden boyut hesaplanamadı")},
      {"2.0 to 1.0", BackingInputs{}, Decision::request(oneX)},
      {"no previous backing, already there",
       with([](auto& i) { i.oldBacking = std::nullopt, i.guestW = 1440, i.guestH = 900; }),
       Decision::alreadyThere(oneX)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decide(c.in), c.expected);
  }
}

TEST(FullScreenRestore, Capture) {
  const CGRect frame(100, 100, 1280, 800);
  // Nothing is captured when the mode is full or unknown, the frame is empty, or the backing or
  // guest size is invalid. Each of these calls spoils one argument.
  EXPECT_FALSE(FullScreenRestore::capture(frame, Mode::full, 1920, 1080, 2, 0, std::nullopt));
  EXPECT_FALSE(FullScreenRestore::capture(frame, std::nullopt, 1920, 1080, 2, 0, std::nullopt));
  EXPECT_FALSE(
      FullScreenRestore::capture({0, 0, 100, 0}, Mode::fit, 1920, 1080, 2, 0, std::nullopt));
  EXPECT_FALSE(FullScreenRestore::capture(frame, Mode::fit, 1920, 1080, kNaN, 0, std::nullopt));
  EXPECT_FALSE(FullScreenRestore::capture(frame, Mode::fit, 0, 1080, 2, 0, std::nullopt));

  // A bad banner height does not refuse the capture: NaN and negative values are stored as 0.
  EXPECT_EQ(FullScreenRestore::capture(frame, Mode::fit, 1920, 1080, 2, kNaN, std::nullopt),
            (FullScreenRestore{frame, Mode::fit, 1920, 1080, 2, 0}));
  EXPECT_EQ(FullScreenRestore::capture(frame, Mode::actual, 1920, 1080, 2, -5, std::nullopt),
            (FullScreenRestore{frame, Mode::actual, 1920, 1080, 2, 0}));

  // Re-entering while a restore still waits keeps the state from before the earlier full screen.
  Pending pending{{10, 20, 1024, 700}, 1024, 768, 2560, 1440};
  // Frame and guest size come from the pending restore, while mode, backing and banner height come
  // from this call. The current 2560 x 1440 must not replace 1024 x 768, or the size from before
  // the first full screen would be lost.
  EXPECT_EQ(FullScreenRestore::capture(frame, Mode::fit, 2560, 1440, 2, 28, pending),
            (FullScreenRestore{{10, 20, 1024, 700}, Mode::fit, 1024, 768, 2, 28}));
  // The values taken over are validated too, so an invalid pending size prevents the capture
  // although the live guest size is fine.
  pending.guestWidth = 0;
  EXPECT_FALSE(FullScreenRestore::capture(frame, Mode::fit, 2560, 1440, 2, 28, pending));
}

TEST(FullScreenRestore, ExitPlan) {
  const FullScreenRestore captured{{100, 100, 1280, 800}, Mode::actual, 1920, 1080, 2, 0};
  const CGRect visible(0, 0, 2560, 1415);
  // Back as captured.
  EXPECT_EQ(captured.exitPlan(Mode::actual, 1920, 1080, 2, 0, visible, false),
            (Pending{{100, 100, 1280, 800}, 1920, 1080, 1920, 1080}));
  // The guest changed size in full screen.
  EXPECT_FALSE(captured.exitPlan(Mode::actual, 2560, 1440, 2, 0, visible, false));
  // The final flag permits a plan for a guest whose size has changed. The plan then holds the
  // captured size as its target and the current size as its starting point.
  EXPECT_EQ(captured.exitPlan(Mode::actual, 2560, 1440, 2, 0, visible, true),
            (Pending{{100, 100, 1280, 800}, 1920, 1080, 2560, 1440}));
  // Another mode, or another screen density.
  EXPECT_FALSE(captured.exitPlan(Mode::fit, 1920, 1080, 2, 0, visible, true));
  EXPECT_FALSE(captured.exitPlan(Mode::full, 1920, 1080, 2, 0, visible, true));
  EXPECT_FALSE(captured.exitPlan(Mode::actual, 1920, 1080, 1.5, 0, visible, true));
  EXPECT_FALSE(captured.exitPlan(Mode::actual, 1920, 1080, kNaN, 0, visible, true));
  // A backing difference of 0.009 is tolerated, whereas 2 against 1.5 above rejects the plan.
  EXPECT_TRUE(captured.exitPlan(Mode::actual, 1920, 1080, 2.009, 0, visible, true));
  // A banner strip of 28 points appeared: 28 taller, 28 lower, top edge kept.
  EXPECT_EQ(captured.exitPlan(Mode::actual, 1920, 1080, 2, 28, std::nullopt, false)->frame,
            CGRect(100, 72, 1280, 828));
  // Fitted into the target screen, with its minimum size.
  EXPECT_EQ(
      captured.exitPlan(Mode::actual, 1920, 1080, 2, 0, CGRect(0, 0, 1000, 700), false)->frame,
      CGRect(0, 0, 1000, 700));
  const FullScreenRestore small{{50, 50, 200, 100}, Mode::fit, 800, 600, 1, 0};
  // The minimum size of 320 x 240 applies first and the screen last: on a 300 x 200 screen the
  // result is smaller than the minimum.
  EXPECT_EQ(small.exitPlan(Mode::fit, 800, 600, 1, 0, visible, false)->frame,
            CGRect(50, 50, 320, 240));
  EXPECT_EQ(small.exitPlan(Mode::fit, 800, 600, 1, 0, CGRect(0, 0, 300, 200), false)->frame,
            CGRect(0, 0, 300, 200));
}

TEST(FullScreenRestore, PendingDecide) {
  // The last two sizes are the target, 1920 x 1080, and the guest's size at exit, 2560 x 1440.
  // Staying at the latter means the request is still open, reaching the target finishes it, and
  // any third size releases the restore.
  Pending p{{0, 0, 100, 100}, 1920, 1080, 2560, 1440};
  EXPECT_TRUE(p.requestsGuest());
  EXPECT_EQ(p.decide(2560, 1440), Pending::Decision::keep);
  EXPECT_EQ(p.decide(1920, 1080), Pending::Decision::done);
  EXPECT_EQ(p.decide(1280, 800), Pending::Decision::release);
  Pending same{{0, 0, 100, 100}, 1920, 1080, 1920, 1080};
  EXPECT_FALSE(same.requestsGuest());
  // With both sizes equal, the target has to be tested before the starting size, otherwise this
  // would report keep and the restore would never finish.
  EXPECT_EQ(same.decide(1920, 1080), Pending::Decision::done);
}

TEST(FullScreenExitGate, Sequence) {
  using Step = FullScreenExitGate::Step;
  FullScreenExitGate gate;
  // The result has three states: nullopt when nobody waits, true when the waiting request may run,
  // false when it is dropped. The tests compare values because an optional holding false would
  // itself test as true.
  EXPECT_EQ(gate.exitFinished(false), std::nullopt);
  EXPECT_EQ(gate.enter(true), Step::exitFullScreen);
  EXPECT_TRUE(gate.waiting());
  EXPECT_EQ(gate.enter(true), Step::wait);
  // The answer is delivered once; finishing clears the wait, so a repeated notification on the
  // next line gives nullopt.
  EXPECT_EQ(gate.exitFinished(false), true);
  EXPECT_EQ(gate.exitFinished(false), std::nullopt);
  // An exit that did not take the window out of full screen gives up.
  EXPECT_EQ(gate.enter(true), Step::exitFullScreen);
  EXPECT_EQ(gate.exitFinished(true), false);
  EXPECT_FALSE(gate.waiting());
  // Outside full screen the request runs and any wait is forgotten.
  EXPECT_EQ(gate.enter(true), Step::exitFullScreen);
  EXPECT_EQ(gate.enter(false), Step::proceed);
  EXPECT_FALSE(gate.waiting());
  EXPECT_EQ(gate.exitFinished(false), std::nullopt);
}

}  // namespace
}  // namespace davoz
