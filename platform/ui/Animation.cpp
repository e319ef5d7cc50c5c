#include "platform/ui/Animation.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/runloop/DispatchQueue.h"

namespace ui {

namespace {
std::vector<std::unique_ptr<NSAnimationContext>>& groups() {
  static std::vector<std::unique_ptr<NSAnimationContext>> stack;
  return stack;
}

struct Transaction {
  double duration = 0.25;
  bool disableActions = false;
  std::function<void()> completion;
};
std::vector<Transaction>& transactions() {
  static std::vector<Transaction> stack;
  return stack;
}

void after(double seconds, std::function<void()> work) {
  if (!work) return;
  runloop::DispatchQueue::main()->asyncAfter(std::max(0.0, seconds), std::move(work));
}
}  // namespace

NSAnimationContext& NSAnimationContext::currentContext() {
  static NSAnimationContext outside;
  return groups().empty() ? outside : *groups().back();
}

void NSAnimationContext::runAnimationGroup(const std::function<void(NSAnimationContext&)>& changes,
                                           std::function<void()> completionHandler) {
  groups().push_back(std::make_unique<NSAnimationContext>());
  NSAnimationContext& context = *groups().back();
  // The changes land at once; only their completion waits for the duration.
  if (changes) changes(context);
  double duration = context.duration;
  groups().pop_back();
  after(duration, std::move(completionHandler));
}

void CATransaction::begin() { transactions().push_back({}); }

void CATransaction::commit() {
  if (transactions().empty()) return;
  Transaction t = std::move(transactions().back());
  transactions().pop_back();
  if (!transactions().empty() && t.completion) {
    // A nested transaction completes with the outermost one.
    auto& outer = transactions().back();
    auto first = std::move(outer.completion);
    auto second = std::move(t.completion);
    outer.duration = std::max(outer.duration, t.duration);
    outer.completion = [first, second] {
      if (second) second();
      if (first) first();
    };
    return;
  }
  after(t.disableActions ? 0 : t.duration, std::move(t.completion));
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

}  // namespace ui
