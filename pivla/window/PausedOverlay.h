#pragma once
// The veil over a paused guest: "Duraklatıldı", a large play button and, after an automatic
// pause, a line that explains it. While it shows, no pointer input reaches the guest; a click on
// the button, Return, Space or keypad Enter resumes.
//
// Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/notify/NotificationCenter.h"
#include "platform/ui/Controls.h"
#include "platform/ui/View.h"
#include "platform/ui/VisualEffectView.h"

namespace pivla {

// The large round play button: a translucent disc with a thin border and the play symbol,
// brighter while the pointer is over it.
class ResumeButton : public ui::NSButton {
 public:
  static std::shared_ptr<ResumeButton> make();
  std::shared_ptr<ui::NSVisualEffectView> disc;
  std::shared_ptr<ui::NSImageView> glyph;
  bool hovering = false;

  // The disc's border, the glyph's tint and the disc's transparency for the appearance and the
  // hover state.
  void refreshAppearance();
  // The disc fills the button as a circle; the glyph sits 4 points right of the centre, where
  // the play triangle looks centred.
  void setFrame(CGRect frame) override;
  std::shared_ptr<ui::NSView> hitTest(CGPoint point) override;
  // A click on the disc or the glyph is the button's.
  void mouseDown(const ui::NSEvent&) override { performClick(); }
  void mouseEntered(const ui::NSEvent&) override;
  void mouseExited(const ui::NSEvent&) override;

 protected:
  ResumeButton() : ui::NSButton(ui::NSButtonType::momentaryPushIn) {}
};

class PausedOverlayView : public ui::NSView {
 public:
  static std::shared_ptr<PausedOverlayView> make(CGRect frame);
  ~PausedOverlayView() override;
  std::function<void()> onResume;
  std::shared_ptr<ResumeButton> button;
  std::shared_ptr<ui::NSTextField> title, caption, detailLabel;

  // Shows (with an optional explanation) or hides the overlay.
  void setShown(bool shown, const std::optional<std::string>& detail = std::nullopt);
  bool isShown() const { return !isHidden() && alphaValue() > 0; }
  void layoutOverlay();
  // The column stays centred whatever size the guest view gives the overlay.
  void setFrame(CGRect frame) override;
  // The veil, the texts and the play symbol for the current appearance.
  void refreshAppearance();

  std::shared_ptr<ui::NSView> hitTest(CGPoint point) override;
  bool acceptsFirstResponder() const override { return !isHidden(); }
  // The arrow over the whole veil while it shows, whatever cursor the guest had.
  void resetCursorRects() override;
  void mouseDown(const ui::NSEvent&) override {}
  void rightMouseDown(const ui::NSEvent&) override {}
  void mouseUp(const ui::NSEvent&) override {}
  void scrollWheel(const ui::NSEvent&) override {}
  void mouseMoved(const ui::NSEvent&) override {}
  void mouseDragged(const ui::NSEvent&) override {}
  void keyDown(const ui::NSEvent& event) override;
  void keyUp(const ui::NSEvent&) override {}
  void flagsChanged(const ui::NSEvent&) override {}

 protected:
  PausedOverlayView() = default;

 private:
  notify::ObserverToken appearanceObserver_ = 0;
};

}  // namespace pivla
