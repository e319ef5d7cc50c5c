#pragma once
// The host panel of one guest window in seamless mode: no chrome of its own, only its surface
// view (and an underlay view below it while a drag passes). It turns the host's window actions
// on it (close, minimize, zoom, key changes, moves) into messages for the controller or window
// commands for the guest. Created, updated and closed only by the window-list application.
//
// Main thread only. The panel holds its controller and menu target weakly.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pivla/seamless/CoherenceSurfaceView.h"
#include "platform/ui/Window.h"
#include "vmm/agent/CoherenceMessages.h"
#include "vmm/agent/GuestWindowModel.h"
#include "vmm/seamless/CoherenceGeometry.h"

namespace pivla {

class CoherenceController;

class CoherenceWindow : public ui::NSPanel {
 public:
  static std::shared_ptr<CoherenceWindow> make(int64_t guestID, davoz::GuestWindowKind kind,
                                               const std::shared_ptr<CoherenceController>& controller,
                                               const std::shared_ptr<ui::NSObject>& menuTarget);

  const int64_t guestID;
  const davoz::GuestWindowKind kind;
  std::weak_ptr<CoherenceController> controller;
  std::weak_ptr<ui::NSObject> menuTarget;
  std::shared_ptr<CoherenceSurfaceView> surfaceView;
  bool inWindowsMenu = false;
  std::shared_ptr<CoherenceUnderlayView> underlayView;
  bool hasShadow = false;
  // The image the Dock shows for the minimized panel.
  std::shared_ptr<ui::NSImage> miniwindowImage;

  void applyStyle(bool shadow, bool border);
  void apply(const davoz::GuestWindowInfo& info, const davoz::CoherencePixelRect& rect,
             const std::optional<davoz::CoherencePixelRect>& crop, bool place,
             const davoz::CoherenceGeometry& geometry, const ui::CALayer::Contents& contents,
             std::optional<CGRect> contentsRect, const std::optional<std::vector<CGRect>>& cards);
  void setUnderlay(const ui::CALayer::Contents& contents, const std::vector<CGRect>& unknown,
                   std::optional<uint32_t> color, CGRect contentsRect);
  void setVisibleRegion(const std::optional<std::vector<CGRect>>& region);
  void detach();
  void sendWindowCommand(davoz::GuestWindowAction action);

  // Panels may lie partly off screen or under the menu bar: a proposed frame is kept.
  CGRect constrainFrameRect(CGRect frame) const { return frame; }
  bool canBecomeKeyWindow() const override { return kind == davoz::GuestWindowKind::app; }
  bool canBecomeMainWindow() const override { return kind == davoz::GuestWindowKind::app; }
  // A key app panel gives Command shortcuts to the guest before the host's menus see them.
  bool performKeyEquivalent(const ui::NSEvent& event) override;
  // Menu actions nothing in the panel answers go to the VM window's controller.
  std::shared_ptr<ui::NSObject> supplementalTargetForAction(const ui::Selector& action, ui::NSObject* sender) override;
  // Whether the pointer was over the panel's surface at the last pointer move the panel got.
  bool pointerInside() const;
  // How many times the frame was set (unchanged lists set nothing); tests read it.
  uint64_t frameSets() const { return frameSets_; }

 private:
  CoherenceWindow(int64_t guestID, davoz::GuestWindowKind kind);
  void init(const std::shared_ptr<CoherenceController>& controller, const std::shared_ptr<ui::NSObject>& menuTarget);
  std::shared_ptr<ui::NSMenuItem> windowsMenuItem_;
  std::shared_ptr<ui::NSWindowDelegate> delegate_;
  uint64_t frameSets_ = 0;
};

}  // namespace pivla
