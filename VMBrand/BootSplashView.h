#pragma once
// The splash that covers a VM's display while its guest starts: a soft radial gradient, the
// application icon, the VM's name, a status line and a spinner. The caller sizes it over the
// display view and dismisses it once the guest shows its own picture. Its colours follow the
// light or dark appearance, also while it is shown.
//
// Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "VMBrand/ScaledAppIcon.h"
#include "platform/ui/Controls.h"
#include "platform/ui/View.h"

namespace vmbrand {

class BootSplashView : public ui::NSView {
 public:
  static std::shared_ptr<BootSplashView> make(const std::string& name, const std::string& status);
  ~BootSplashView() override;

  // Hides the splash once (fading over 0.3 s when animated), then stops the spinner and takes it
  // out of its superview; later calls do nothing and do not call their completion.
  void dismiss(bool animated, std::function<void()> completion = nullptr);
  bool isDismissed() const { return dismissed_; }

  void setFrame(CGRect frame) override;
  // The icon is drawn afresh for the backing scale of the window the splash lies in.
  void viewDidMoveToWindow() override;
  // Never takes a click: clicks and drags reach the guest display beneath it.
  std::shared_ptr<ui::NSView> hitTest(CGPoint point) override;

  const std::shared_ptr<ui::NSTextField>& nameLabel() const { return nameLabel_; }
  const std::shared_ptr<ui::NSTextField>& statusLabel() const { return statusLabel_; }
  const std::shared_ptr<ui::NSProgressIndicator>& spinner() const { return spinner_; }
  const std::shared_ptr<ui::NSImageView>& icon() const { return icon_; }

 private:
  BootSplashView() = default;
  void layoutContent();
  void drawBackground();
  void applyPalette();

  std::shared_ptr<ui::NSImageView> icon_;
  std::shared_ptr<ui::NSTextField> nameLabel_, statusLabel_;
  std::shared_ptr<ui::NSProgressIndicator> spinner_;
  bool dismissed_ = false;
  CGSize drawnSize_;
  ui::NSColor inner_, outer_;
  uint64_t appearanceObserver_ = 0;
  std::optional<ScaledAppIcon> iconDrawing_;
};

}  // namespace vmbrand
