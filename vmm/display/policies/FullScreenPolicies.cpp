/*
 * Decides how the window and guest mode follow full-screen changes. A backing change passes a
 * chain of refusals before a new mode is computed and compared with the guest's. For leaving full
 * screen, capture records the earlier state, exitPlan turns it into a pending restore, and that
 * restore judges each size the guest reports; a pending restore can feed the next capture. The
 * exit gate separately holds one flag between a request and the end of the exit.
 */
#include "vmm/display/policies/FullScreenPolicies.h"

#include <cmath>

#include "vmm/display/policies/PolicyMath.h"

namespace davoz {

namespace FullScreenBackingChange {

Decision decide(bool fullScreen, bool inTransition, bool coherence, bool autoResolution,
                std::optional<double> oldBacking, double newBacking, CGSize viewPoints,
                DisplayQuality quality, FullScreenScale setting,
                const std::optional<GuestResolutionPolicy::ModeLimits>& limits, int guestWidth,
                int guestHeight) {
  if (!fullScreen) return Decision::ignore("tam ekran değil");
  if (inTransition) return Decision::ignore("tam ekran geçişi sürüyor");
  if (coherence) return Decision::ignore("Kesintisiz kipte");
  if (!autoResolution) return Decision::ignore("otomatik çözünürlük kapalı");
  if (!policy::validScale(newBacking)) return Decision::ignore("geçersiz backing");
  // Without a known old backing this comparison is skipped and the target size alone decides.
  if (oldBacking && std::fabs(*oldBacking - newBacking) < 0.01)
    return Decision::ignore("backing değişmedi");
  auto choice = GuestResolutionPolicy::target(SuspendDisplayState::Mode::full, viewPoints,
                                              newBacking, quality, setting, limits);
  if (!choice) return Decision::ignore("görünümden boyut hesaplanamadı");
  // A backing change need not change the mode: a fixed full-screen scale gives the same size on
  // both screens, and the guest is then not asked again.
  if (choice->width == guestWidth && choice->height == guestHeight)
    return Decision::alreadyThere(*choice);
  return Decision::request(*choice);
}

}  // namespace FullScreenBackingChange

FullScreenRestore::Pending::Decision FullScreenRestore::Pending::decide(int reportedWidth,
                                                                        int reportedHeight) const {
  // Tested before the exit size, so when both sizes are equal the restore finishes at once instead
  // of being kept.
  if (reportedWidth == guestWidth && reportedHeight == guestHeight) return Decision::done;
  if (reportedWidth == exitGuestWidth && reportedHeight == exitGuestHeight) return Decision::keep;
  return Decision::release;
}

std::optional<FullScreenRestore> FullScreenRestore::capture(
    CGRect frame, std::optional<SuspendDisplayState::Mode> mode, int guestWidth, int guestHeight,
    double backing, double reservedStrip, const std::optional<Pending>& pending) {
  if (!mode || *mode == SuspendDisplayState::Mode::full) return std::nullopt;
  // Written as a negated comparison so that a NaN side is rejected too.
  if (!(frame.size.width > 0) || !(frame.size.height > 0)) return std::nullopt;
  if (!policy::validScale(backing)) return std::nullopt;
  // If the earlier restore has not finished, the present frame and guest size are only
  // intermediate, so the older ones are carried over. Mode, backing and strip still come from this
  // call.
  if (pending) {
    frame = pending->frame;
    guestWidth = pending->guestWidth;
    guestHeight = pending->guestHeight;
  }
  if (guestWidth < 1 || guestHeight < 1) return std::nullopt;
  return FullScreenRestore{frame,       *mode,   guestWidth,
                           guestHeight, backing, policy::nonNegative(reservedStrip)};
}

std::optional<FullScreenRestore::Pending> FullScreenRestore::exitPlan(
    SuspendDisplayState::Mode exitMode, int currentGuestWidth, int currentGuestHeight,
    double currentBacking, double currentStrip, const std::optional<CGRect>& visible,
    bool autoResolution) const {
  if (exitMode != mode || exitMode == SuspendDisplayState::Mode::full) return std::nullopt;
  if (!(std::fabs(currentBacking - backing) < 0.01)) return std::nullopt;
  // A guest whose size changed during full screen is accepted only with automatic resolution on.
  if (!(currentGuestWidth == guestWidth && currentGuestHeight == guestHeight) && !autoResolution)
    return std::nullopt;
  // The frame absorbs a change in the banner strip, leaving the guest view's height as it was. If
  // the strip grows from 0 to 28, a frame at y 100 with height 600 becomes y 72 with height 628; y
  // plus height stays 700.
  const double d = policy::nonNegative(currentStrip) - reservedStrip;
  CGRect restored = frame;
  restored.origin.y -= d;
  restored.size.height += d;
  if (visible && visible->size.width > 0 && visible->size.height > 0)
    restored = SuspendDisplayState::clampedFrame(restored, *visible, CGSize{320, 240});
  return Pending{restored, guestWidth, guestHeight, currentGuestWidth, currentGuestHeight};
}

FullScreenExitGate::Step FullScreenExitGate::enter(bool isFullScreen) {
  // Clearing the flag here means a later exitFinished returns nothing, so a request that has
  // already proceeded is not released a second time.
  if (!isFullScreen) {
    waiting_ = false;
    return Step::proceed;
  }
  if (waiting_) return Step::wait;
  waiting_ = true;
  return Step::exitFullScreen;
}

std::optional<bool> FullScreenExitGate::exitFinished(bool isFullScreen) {
  if (!waiting_) return std::nullopt;
  // Cleared even if the window is still full screen; the result is then false and the next enter
  // asks for the exit again.
  waiting_ = false;
  return !isFullScreen;
}

}  // namespace davoz
