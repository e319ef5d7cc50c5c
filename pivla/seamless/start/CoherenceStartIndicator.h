#pragma once
// The start indicator: while the runner enters seamless mode by itself at boot and the VM window
// stays hidden, a small floating panel at the top centre of the main screen stands in for it,
// with the application icon, the VM's name, one status line, an indeterminate progress bar and
// a button that brings up the normal VM window instead. The auto-start creates, updates and
// dismisses it; the panel holds no state of the start.
//
// Main thread only.
#include <functional>
#include <memory>
#include <string>

#include "platform/ui/Controls.h"
#include "platform/ui/Window.h"

namespace pivla::seamless {

// An image of (2 × radius + 1) points square holding a black rounded rectangle of that corner
// radius; stretched with cap insets of `radius` (stretchedMask) it masks a view of any size.
std::shared_ptr<ui::NSImage> roundedMaskImage(double radius);
// The mask image stretched to `size`: the corners kept, the middle rows and columns repeated.
std::shared_ptr<ui::NSImage> stretchedMask(const ui::NSImage& mask, double capInset, CGSize size);

class CoherenceStartIndicator : public ui::NSPanel {
 public:
  static constexpr double kWidth = 360;
  static constexpr double kHeight = 84;

  static std::shared_ptr<CoherenceStartIndicator> make(const std::string& name,
                                                       std::weak_ptr<ui::NSObject> menuTarget);

  std::function<void()> onShowWindow;

  void setStatus(const std::string& text);
  // Places the panel 56 points below the top of the main screen's visible frame and fades it in.
  void present();
  // Fades out, then stops the bar and orders the panel out (it is not closed).
  void dismiss();

  bool canBecomeKeyWindow() const override { return true; }
  bool canBecomeMainWindow() const override { return false; }
  std::shared_ptr<ui::NSObject> supplementalTargetForAction(const ui::Selector& action,
                                                            ui::NSObject* sender) override;

  const std::string& name() const { return name_; }
  std::string status() const { return statusLabel_->stringValue(); }
  // What a screen reader says for the panel: the name, ": " and the status.
  const std::string& accessibilityLabel() const { return accessibilityLabel_; }
  std::shared_ptr<ui::NSTextField> nameLabel() const { return nameLabel_; }
  std::shared_ptr<ui::NSTextField> statusLabel() const { return statusLabel_; }
  std::shared_ptr<ui::NSButton> button() const { return button_; }
  std::shared_ptr<ui::NSProgressIndicator> progress() const { return progress_; }
  std::shared_ptr<ui::NSImageView> icon() const { return icon_; }

 private:
  CoherenceStartIndicator(const std::string& name, std::weak_ptr<ui::NSObject> menuTarget);
  void build();

  std::weak_ptr<ui::NSObject> menuTarget_;
  std::shared_ptr<ui::NSTextField> nameLabel_, statusLabel_;
  std::shared_ptr<ui::NSProgressIndicator> progress_;
  std::shared_ptr<ui::NSButton> button_;
  std::shared_ptr<ui::NSImageView> icon_;
  std::string name_;
  std::string accessibilityLabel_;
};

}  // namespace pivla::seamless
