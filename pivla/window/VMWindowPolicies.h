#pragma once
// The window's own policy controllers the overlay coordinator keeps: the boot splash, the two 3D
// banners' controllers and the hidden-window controller. WindowPolicies plays it; each reads
// what it needs of the window's settings and answers none when its part is off.
//
// Main thread.
#include <memory>

namespace pivla {

class GuestWindowController;
class VMOverlayCoordinator;
class VMOverlayPolicy;

class VMWindowPolicies {
 public:
  virtual ~VMWindowPolicies() = default;
  // `demo`: a demonstration asked for the splash.
  virtual std::shared_ptr<VMOverlayPolicy> makeBootSplash(VMOverlayCoordinator& coordinator,
                                                          GuestWindowController& controller, bool demo) = 0;
  virtual std::shared_ptr<VMOverlayPolicy> makeGPU3DGuard(VMOverlayCoordinator& coordinator,
                                                          GuestWindowController& controller) = 0;
  virtual std::shared_ptr<VMOverlayPolicy> makeGPU3DDesktop(VMOverlayCoordinator& coordinator,
                                                            GuestWindowController& controller) = 0;
  virtual std::shared_ptr<VMOverlayPolicy> makeHiddenWindow(VMOverlayCoordinator& coordinator,
                                                            GuestWindowController& controller) = 0;
};

}  // namespace pivla
