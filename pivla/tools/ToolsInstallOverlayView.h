#pragma once
// The opaque cover over the guest view while the keyboard installer types into Windows: it says
// the tools are being installed and swallows every Mac mouse, scroll and key event, so none
// reaches the guest. "Gizle" asks its owner to take it away; the overlay never hides itself.
//
// Main thread only.
#include <memory>
#include <optional>

#include "VMBrand/ScaledAppIcon.h"
#include "pivla/window/VMOverlayCoordinator.h"
#include "platform/ui/Controls.h"

namespace pivla {

class ToolsInstallOverlayView : public VMToolsOverlay {
 public:
  static std::shared_ptr<ToolsInstallOverlayView> make();
  ~ToolsInstallOverlayView() override;

  bool isShown() const override { return shown_; }
  void setShown(bool shown, bool animated) override;
  void hidePressed();
  std::shared_ptr<ui::NSView> hideControl() const override { return hideButton; }

  static constexpr double iconSide = 88;

  std::shared_ptr<ui::NSImageView> icon;  // the application icon
  std::shared_ptr<ui::NSTextField> title, detail;
  std::shared_ptr<ui::NSProgressIndicator> spinner;
  std::shared_ptr<ui::NSButton> hideButton;
  std::shared_ptr<ui::NSStackView> stack;

  std::shared_ptr<ui::NSView> hitTest(CGPoint point) override;
  bool acceptsFirstResponder() const override { return shown_; }
  void setFrame(CGRect frame) override;
  void resetCursorRects() override;
  void viewDidMoveToWindow() override;
  void mouseDown(const ui::NSEvent&) override {}
  void mouseUp(const ui::NSEvent&) override {}
  void mouseDragged(const ui::NSEvent&) override {}
  void mouseMoved(const ui::NSEvent&) override {}
  void rightMouseDown(const ui::NSEvent&) override {}
  void rightMouseUp(const ui::NSEvent&) override {}
  void otherMouseDown(const ui::NSEvent&) override {}
  void otherMouseUp(const ui::NSEvent&) override {}
  void scrollWheel(const ui::NSEvent&) override {}
  void keyDown(const ui::NSEvent&) override {}
  void keyUp(const ui::NSEvent&) override {}
  void flagsChanged(const ui::NSEvent&) override {}

 protected:
  ToolsInstallOverlayView() = default;

 private:
  bool shown_ = false;

  uint64_t fade_ = 0;  // the current fade; a later one supersedes its completion
  std::optional<vmbrand::ScaledAppIcon> iconDrawing_;
};

}  // namespace pivla
