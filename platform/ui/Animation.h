#pragma once
// Animations as this layer runs them. The model value lands at once (the animator proxy is the
// object itself), so whoever reads a property back sees the new value; what is drawn follows
// over the duration on the loop's clock: a view's alpha changed inside an animation group or a
// transaction that animates is painted stepping from its old opacity to the new one. The
// completion runs after the duration on the loop's clock, on the main queue, so tests see it
// when they move virtual time.
//
// Main thread only.
#include <functional>

namespace ui {

class NSAnimationContext {
 public:
  // The context of the innermost group being built.
  static NSAnimationContext& currentContext();
  static void runAnimationGroup(const std::function<void(NSAnimationContext&)>& changes,
                                std::function<void()> completionHandler = nullptr);
  double duration = 0.25;
  bool allowsImplicitAnimation = false;
};

// Layer transactions: the completion block of a transaction runs once the longest animation
// begun in it (its animationDuration) is over; nested transactions commit with the outermost.
class CATransaction {
 public:
  static void begin();
  static void commit();
  static void setAnimationDuration(double seconds);
  static double animationDuration();
  static void setDisableActions(bool disable);
  static void setCompletionBlock(std::function<void()> block);
};

// A drawn change that follows the innermost open group or transaction: once it closes, `step`
// is called on the main queue with the fraction of its duration that has passed (0 at once, then
// about 60 times a second, 1 last); it returns false when a newer change took over, which ends
// the steps. False when no animation is open (or the transaction disables actions): the caller
// draws the change at once.
bool animatePresentation(std::function<bool(double fraction)> step);

}  // namespace ui
