/*
 * Collects drawing steps while a group or transaction is open and plays them over its duration
 * once it closes. Groups and transactions sit on two stacks, and animatePresentation hands a step
 * to the innermost open entry. Closing pops the entry first; its steps then go to present, which
 * either draws the end state at once or starts a Run that requeues itself on the main queue frame
 * by frame. A nested transaction passes its steps and completion outward instead. Completions are
 * queued apart from the steps, with the same duration.
 */
#include "platform/ui/Animation.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "platform/runloop/DispatchQueue.h"
#include "platform/runloop/Loop.h"

namespace ui {

namespace {
using Step = std::function<bool(double)>;

struct Group {
  NSAnimationContext context;
  std::vector<Step> steps;
  // Depth of the transaction stack when the group opened; a deeper stack later means a transaction
  // was begun inside the group.
  size_t transactionsAtOpen = 0;
};
// Held by pointer because a nested group grows the vector while the outer group's changes still
// hold a reference to their context.
std::vector<std::unique_ptr<Group>>& groups() {
  static std::vector<std::unique_ptr<Group>> stack;
  return stack;
}

struct Transaction {
  double duration = 0.25;
  bool disableActions = false;
  std::optional<CAMediaTimingFunction> timing;
  std::function<void()> completion;
  std::vector<Step> steps;
};
std::vector<Transaction>& transactions() {
  static std::vector<Transaction> stack;
  return stack;
}

// Empty work is dropped, so callers pass optional completions unchecked. A zero delay still goes
// through the queue instead of calling the work here.
void after(double seconds, std::function<void()> work) {
  if (!work) return;
  runloop::DispatchQueue::main()->asyncAfter(std::max(0.0, seconds), std::move(work));
}

constexpr double kFrame = 1.0 / 60;

// Steps the drawn changes of one closed group or transaction along the loop's clock.
struct Run : std::enable_shared_from_this<Run> {
  std::vector<Step> steps;
  uint64_t start = 0;
  double duration = 0;
  std::optional<CAMediaTimingFunction> timing;

  // The queued lambda holds the Run alive; once no tick is queued, it is freed. The division needs
  // a positive duration, which present ensures.
  void tick() {
    const double elapsed = double(runloop::Loop::current()->now() - start) / 1e9;
    const double fraction = std::clamp(elapsed / duration, 0.0, 1.0);
    const double drawn = timing ? timing->progress(fraction) : fraction;
    // A step that returns false has been replaced by a newer change and is dropped, so it cannot
    // draw over it.
    std::erase_if(steps, [drawn](Step& s) { return !s(drawn); });
    if (fraction >= 1 || steps.empty()) return;
    auto self = shared_from_this();
    // The wait is cut to the time left so the last tick lands on the end: with 0.25 s and fraction
    // 0.96, 0.01 s remains, less than a frame.
    after(std::min(kFrame, duration * (1 - fraction)), [self] { self->tick(); });
  }
};

void present(std::vector<Step> steps, double duration, std::optional<CAMediaTimingFunction> timing) {
  if (steps.empty()) return;
  // Written as a negation so that NaN also takes this path and draws the final state.
  if (!(duration > 0)) {
    for (auto& s : steps) s(1);
    return;
  }
  auto run = std::make_shared<Run>();
  run->steps = std::move(steps);
  run->start = runloop::Loop::current()->now();
  run->duration = duration;
  run->timing = timing;
  run->tick();
}
}  // namespace

CAMediaTimingFunction CAMediaTimingFunction::named(Name name) {
  switch (name) {
    case Name::linear: return {0, 0, 1, 1};
    case Name::easeIn: return {0.42, 0, 1, 1};
    case Name::easeOut: return {0, 0, 0.58, 1};
    case Name::easeInEaseOut: return {0.42, 0, 0.58, 1};
    case Name::defaultTiming: break;
  }
  return {0.25, 0.1, 0.25, 1};
}

// Non-finite values are replaced before clamping, since clamp lets NaN through. The y values are
// not clamped, so a curve may overshoot 0…1.
CAMediaTimingFunction::CAMediaTimingFunction(double c1x, double c1y, double c2x, double c2y)
    : x1_(std::clamp(std::isfinite(c1x) ? c1x : 0.0, 0.0, 1.0)),
      y1_(std::isfinite(c1y) ? c1y : 0.0),
      x2_(std::clamp(std::isfinite(c2x) ? c2x : 1.0, 0.0, 1.0)),
      y2_(std::isfinite(c2y) ? c2y : 1.0) {}

double CAMediaTimingFunction::progress(double t) const {
  if (!(t > 0)) return 0;
  if (t >= 1) return 1;
  // One coordinate of the curve at parameter u (the end points are 0 and 1).
  auto bezier = [](double a, double b, double u) {
    const double v = 1 - u;
    return 3 * v * v * u * a + 3 * v * u * u * b + u * u * u;
  };
  // x grows with u when the control points' x lie in 0…1: bisect for the u whose x is t.
  double lo = 0, hi = 1, u = t;
  // Sixty halvings narrow u beyond what a double resolves near 1. For ease in at t = 0.5, u
  // settles near 0.374 and the progress is about 0.32.
  for (int i = 0; i < 60; ++i) {
    u = (lo + hi) / 2;
    if (bezier(x1_, x2_, u) < t) lo = u; else hi = u;
  }
  return bezier(y1_, y2_, (lo + hi) / 2);
}

NSAnimationContext& NSAnimationContext::currentContext() {
  // Settings written here outside a group persist but reach no group, as each starts with a fresh
  // context.
  static NSAnimationContext outside;
  return groups().empty() ? outside : groups().back()->context;
}

void NSAnimationContext::runAnimationGroup(const std::function<void(NSAnimationContext&)>& changes,
                                           std::function<void()> completionHandler) {
  groups().push_back(std::make_unique<Group>());
  groups().back()->transactionsAtOpen = transactions().size();
  // The model changes land at once; what is drawn and the completion wait for the duration.
  if (changes) changes(groups().back()->context);
  std::unique_ptr<Group> group = std::move(groups().back());
  groups().pop_back();
  // Read after the changes have run, because they may set the duration through their context.
  const double duration = group->context.duration;
  present(std::move(group->steps), duration, group->context.timingFunction);
  after(duration, std::move(completionHandler));
}

void CATransaction::begin() { transactions().push_back({}); }

void CATransaction::commit() {
  if (transactions().empty()) return;
  Transaction t = std::move(transactions().back());
  transactions().pop_back();
  if (!transactions().empty()) {
    // A nested transaction completes with the outermost one.
    auto& outer = transactions().back();
    // The outer steps stretch too: 0.25 outside and 0.5 inside plays everything over 0.5, with the
    // outer timing.
    outer.duration = std::max(outer.duration, t.duration);
    if (t.disableActions) {
      for (auto& s : t.steps) s(1);
    } else {
      for (auto& s : t.steps) outer.steps.push_back(std::move(s));
    }
    if (t.completion) {
      auto first = std::move(outer.completion);
      auto second = std::move(t.completion);
      // The transaction committed last completes first, then what the outer one already held.
      outer.completion = [first, second] {
        if (second) second();
        if (first) first();
      };
    }
    return;
  }
  const double duration = t.disableActions ? 0 : t.duration;
  present(std::move(t.steps), duration, t.timing);
  after(duration, std::move(t.completion));
}

void CATransaction::setAnimationDuration(double seconds) {
  if (!transactions().empty()) transactions().back().duration = seconds;
}

double CATransaction::animationDuration() {
  return transactions().empty() ? 0.25 : transactions().back().duration;
}

void CATransaction::setDisableActions(bool disable) {
  if (!transactions().empty()) transactions().back().disableActions = disable;
}

void CATransaction::setAnimationTimingFunction(std::optional<CAMediaTimingFunction> function) {
  if (!transactions().empty()) transactions().back().timing = function;
}

void CATransaction::setCompletionBlock(std::function<void()> block) {
  if (!transactions().empty())
    transactions().back().completion = std::move(block);
  else
    after(0, std::move(block));
}

bool animatePresentation(std::function<bool(double fraction)> step) {
  // With one transaction open before the group, the recorded depth is 1 and the group takes the
  // step; a begin inside makes it 2 and the transaction takes it. If that one disables actions the
  // answer is false, even with the group open.
  if (!step) return false;
  // The innermost open one: a transaction begun inside the group's changes comes after it.
  const bool transactionInside = !groups().empty() && transactions().size() > groups().back()->transactionsAtOpen;
  if (!groups().empty() && !transactionInside) {
    groups().back()->steps.push_back(std::move(step));
    return true;
  }
  if (!transactions().empty() && !transactions().back().disableActions) {
    transactions().back().steps.push_back(std::move(step));
    return true;
  }
  return false;
}

// Bypasses both stacks; the first call of the step happens before this returns.
void presentOverDuration(std::function<bool(double fraction)> step, double duration,
                         std::optional<CAMediaTimingFunction> timing) {
  if (!step) return;
  std::vector<Step> steps;
  steps.push_back(std::move(step));
  present(std::move(steps), duration, timing);
}

}  // namespace ui
