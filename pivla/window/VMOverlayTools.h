#pragma once
// The guest tools' part of the window's overlays: the install overlay, the tools banner (which
// makes the keyboard installer) and the updater, and the user's hiding of the overlay. The tools'
// window wiring plays it.
//
// Main thread.
#include <memory>

namespace pivla {

class GuestWindowController;
class VMOverlayCoordinator;
class VMOverlayPolicy;
class VMToolsOverlay;

class VMOverlayTools {
 public:
  virtual ~VMOverlayTools() = default;
  // The install overlay of a new window; none: the window has none.
  virtual std::shared_ptr<VMToolsOverlay> makeOverlay() = 0;
  // The tools banner's and the updater's controllers, each read the window's settings; none: the
  // window has no such part.
  virtual std::shared_ptr<VMOverlayPolicy> makeBanner(VMOverlayCoordinator& coordinator,
                                                      GuestWindowController& controller) = 0;
  virtual std::shared_ptr<VMOverlayPolicy> makeUpdater(VMOverlayCoordinator& coordinator,
                                                       GuestWindowController& controller) = 0;
  // The user hid the install overlay while the keyboard installer runs.
  virtual void overlayHiddenByUser() = 0;
};

}  // namespace pivla
