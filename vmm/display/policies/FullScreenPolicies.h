#pragma once
// Full-screen decisions of the runner window: whether a backing-scale change in full screen asks
// the guest for a new mode; what to restore when full screen is left; and the gate that runs a
// request only once the window is out of full screen.
#include <optional>
#include <string>

#include "platform/geometry/CGGeometry.h"
#include "vmm/display/SuspendDisplayState.h"
#include "vmm/display/policies/DisplayQuality.h"
#include "vmm/display/policies/GuestResolutionPolicy.h"

namespace davoz {

namespace FullScreenBackingChange {

struct Decision {
  enum class Kind { ignore, alreadyThere, request };
  Kind kind = Kind::ignore;
  std::string reason;                                   // for `ignore`
  std::optional<GuestResolutionPolicy::Choice> choice;  // for the other two

  static Decision ignore(std::string reason) { return {Kind::ignore, std::move(reason), {}}; }
  static Decision alreadyThere(GuestResolutionPolicy::Choice c) {
    return {Kind::alreadyThere, {}, c};
  }
  static Decision request(GuestResolutionPolicy::Choice c) { return {Kind::request, {}, c}; }
  bool operator==(const Decision&) const = default;
};

Decision decide(bool fullScreen, bool inTransition, bool coherence, bool autoResolution,
                std::optional<double> oldBacking, double newBacking, CGSize viewPoints,
                DisplayQuality quality, FullScreenScale setting,
                const std::optional<GuestResolutionPolicy::ModeLimits>& limits, int guestWidth,
                int guestHeight);

}  // namespace FullScreenBackingChange

// The window and guest as they were when full screen was entered.
struct FullScreenRestore {
  // A restore waiting for the guest to return to the captured size.
  struct Pending {
    enum class Decision { keep, done, release };

    CGRect frame;
    int guestWidth = 0, guestHeight = 0;          // asked back
    int exitGuestWidth = 0, exitGuestHeight = 0;  // when full screen was left

    bool requestsGuest() const {
      return guestWidth != exitGuestWidth || guestHeight != exitGuestHeight;
    }
    // For a size the guest reports: back at the captured size, still at the exit size, or gone
    // elsewhere.
    Decision decide(int reportedWidth, int reportedHeight) const;
    bool operator==(const Pending&) const = default;
  };

  CGRect frame;
  SuspendDisplayState::Mode mode = SuspendDisplayState::Mode::actual;  // never `full`
  int guestWidth = 0, guestHeight = 0;
  double backing = 1;
  double reservedStrip = 0;  // banner strip above the guest view, points

  // Nothing when there is nothing to restore later. A pending restore carries the state from
  // before the earlier full screen.
  static std::optional<FullScreenRestore> capture(CGRect frame,
                                                  std::optional<SuspendDisplayState::Mode> mode,
                                                  int guestWidth, int guestHeight, double backing,
                                                  double reservedStrip,
                                                  const std::optional<Pending>& pending);

  // The restore to carry out when full screen is left; nothing when the window, the screen or
  // the guest no longer match the capture.
  std::optional<Pending> exitPlan(SuspendDisplayState::Mode exitMode, int guestWidth,
                                  int guestHeight, double backing, double reservedStrip,
                                  const std::optional<CGRect>& visible, bool autoResolution) const;

  bool operator==(const FullScreenRestore&) const = default;
};

// Serialises a request that must not run in full screen: the first request leaves full screen
// and waits; the request runs once the exit has finished.
class FullScreenExitGate {
 public:
  enum class Step { proceed, exitFullScreen, wait };

  Step enter(bool isFullScreen);
  // Nothing when the gate did not start the exit; else whether the request may run now.
  std::optional<bool> exitFinished(bool isFullScreen);
  bool waiting() const { return waiting_; }

 private:
  bool waiting_ = false;
};

}  // namespace davoz
