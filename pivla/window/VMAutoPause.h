#pragma once
// Auto-pause as the overlay coordinator keeps it: the runner's auto-pause controller, made for
// the window. The runner plays it.
//
// Main thread.
#include <functional>
#include <memory>

namespace pivla {

class GuestWindowController;
class VMOverlayCoordinator;
class VMOverlayPolicy;

class VMAutoPause {
 public:
  virtual ~VMAutoPause() = default;
  // The controller for the window, which calls `showAutoPause` when it resumed the guest by
  // itself; none when auto-pause is off.
  virtual std::shared_ptr<VMOverlayPolicy> makeAutoPause(VMOverlayCoordinator& coordinator,
                                                         GuestWindowController& controller,
                                                         std::function<void()> showAutoPause) = 0;
};

}  // namespace pivla
