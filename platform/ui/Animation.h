#pragma once
// Animations as this layer runs them. The model value lands at once (the animator proxy is the
// object itself), so whoever reads a property back sees the new value; what is drawn follows
// over the duration on the loop's clock: a view's alpha and frame, a layer's opacity and
// background colour changed inside an animation group or a transaction that animates are painted
// stepping from what is drawn now to the new value, paced by the group's timing function. The
// completion runs after the duration on the loop's clock, on the main queue, so tests see it
// when they move virtual time.
//
// Main thread only.
#include <functional>
#include <optional>

namespace ui {

// The pacing of an animation: a cubic Bézier from (0, 0) to (1, 1) through two control points,
// which maps the fraction of the duration that has passed to the fraction of the change drawn.
class CAMediaTimingFunction {
 public:
  enum class Name { linear, easeIn, easeOut, easeInEaseOut, defaultTiming };
  // linear (0,0 1,1), ease in (0.42,0 1,1), ease out (0,0 0.58,1), ease in-ease out
  // (0.42,0 0.58,1) and the default (0.25,0.1 0.25,1).
  static CAMediaTimingFunction named(Name name);
  // The control points' x lie within 0…1 (they are clamped), so the curve is a function of time.
  CAMediaTimingFunction(double c1x, double c1y, double c2x, double c2y);
  // The progress at time fraction t (0…1); 0 and 1 map to themselves.
  double progress(double t) const;
  bool operator==(const CAMediaTimingFunction&) const = default;

 private:
  double x1_, y1_, x2_, y2_;
};

class NSAnimationContext {
 public:
  // The context of the innermost group being built.
  static NSAnimationContext& currentContext();
  static void runAnimationGroup(const std::function<void(NSAnimationContext&)>& changes,
                                std::function<void()> completionHandler = nullptr);
  double duration = 0.25;
  bool allowsImplicitAnimation = false;
  // None: linear pacing.
  std::optional<CAMediaTimingFunction> timingFunction;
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
  // The pacing of the animations begun in the transaction (none: linear).
  static void setAnimationTimingFunction(std::optional<CAMediaTimingFunction> function);
  static void setCompletionBlock(std::function<void()> block);
};

// A drawn change that follows the innermost open group or transaction: once it closes, `step`
// is called on the main queue with the fraction of the change to draw: the fraction of its
// duration that has passed through the timing function (0 at once, then about 60 times a second,
// 1 last); it returns false when a newer change took over, which ends
// the steps. False when no animation is open (or the transaction disables actions): the caller
// draws the change at once.
bool animatePresentation(std::function<bool(double fraction)> step);

// A drawn change of its own (an explicit animation, not part of a group or transaction): `step`
// is called as above over `duration` seconds from now, paced by `timing` (none: linear).
void presentOverDuration(std::function<bool(double fraction)> step, double duration,
                         std::optional<CAMediaTimingFunction> timing);

}  // namespace ui
