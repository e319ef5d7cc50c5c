#pragma once
// Animations as this layer runs them: every change lands at once (the animator proxy is the
// object itself), and the completion runs after the duration on the loop's clock, on the main
// queue, so tests see it when they move virtual time.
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

}  // namespace ui
