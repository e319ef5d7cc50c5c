#include "platform/ui/Animation.h"

#include <algorithm>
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
  size_t transactionsAtOpen = 0;
};
std::vector<std::unique_ptr<Group>>& groups() {
  static std::vector<std::unique_ptr<Group>> stack;
  return stack;
}

struct Transaction {
  double duration = 0.25;
  bool disableActions = false;
  std::function<void()> completion;
  std::vector<Step> steps;
};
std::vector<Transaction>& transactions() {
  static std::vector<Transaction> stack;
  return stack;
}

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

  void tick() {
    const double elapsed = double(runloop::Loop::current()->now() - start) / 1e9;
    const double fraction = std::clamp(elapsed / duration, 0.0, 1.0);
    std::erase_if(steps, [fraction](Step& s) { return !s(fraction); });
    if (fraction >= 1 || steps.empty()) return;
    auto self = shared_from_this();
    after(std::min(kFrame, duration * (1 - fraction)), [self] { self->tick(); });
  }
};

void present(std::vector<Step> steps, double duration) {
  if (steps.empty()) return;
  if (!(duration > 0)) {
    for (auto& s : steps) s(1);
    return;
  }
  auto run = std::make_shared<Run>();
  run->steps = std::move(steps);
  run->start = runloop::Loop::current()->now();
  run->duration = duration;
  run->tick();
}
}  // namespace

NSAnimationContext& NSAnimationContext::currentContext() {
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
  const double duration = group->context.duration;
  present(std::move(group->steps), duration);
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
    outer.duration = std::max(outer.duration, t.duration);
    if (t.disableActions) {
      for (auto& s : t.steps) s(1);
    } else {
      for (auto& s : t.steps) outer.steps.push_back(std::move(s));
    }
    if (t.completion) {
      auto first = std::move(outer.completion);
      auto second = std::move(t.completion);
      outer.completion = [first, second] {
        if (second) second();
        if (first) first();
      };
    }
    return;
  }
  const double duration = t.disableActions ? 0 : t.duration;
  present(std::move(t.steps), duration);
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

void CATransaction::setCompletionBlock(std::function<void()> block) {
  if (!transactions().empty())
    transactions().back().completion = std::move(block);
  else
    after(0, std::move(block));
}

bool animatePresentation(std::function<bool(double fraction)> step) {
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

}  // namespace ui
