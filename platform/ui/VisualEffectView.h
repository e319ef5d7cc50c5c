#pragma once
// Visual-effect views: a material (the translucent backing of sidebars, title bars, pop-overs,
// heads-up windows, …) drawn as that material's tint in the effective appearance. Behind-window
// blending would show the desktop blurred through the window; the host's windows are opaque, so
// the tint is drawn opaque there, while within-window blending lays the translucent tint over
// what the window shows below the view. A view that follows the window's active state draws the
// flatter inactive backing while its window is neither key nor main.
//
// Main thread only.
#include <memory>
#include <optional>
#include <vector>

#include "platform/notify/NotificationCenter.h"
#include "platform/ui/Appearance.h"
#include "platform/ui/View.h"

namespace ui {

enum class NSVisualEffectMaterial {
  titlebar = 3,
  selection = 4,
  menu = 5,
  popover = 6,
  sidebar = 7,
  headerView = 10,
  sheet = 11,
  windowBackground = 12,
  hudWindow = 13,
  fullScreenUI = 15,
  toolTip = 17,
  contentBackground = 18,
  underWindowBackground = 21,
  underPageBackground = 22,
};
enum class NSVisualEffectBlendingMode { behindWindow = 0, withinWindow = 1 };
enum class NSVisualEffectState { followsWindowActiveState = 0, active = 1, inactive = 2 };

class NSVisualEffectView : public NSView {
 public:
  static std::shared_ptr<NSVisualEffectView> make(CGRect frame = {});
  ~NSVisualEffectView() override;

  NSVisualEffectMaterial material() const { return material_; }
  void setMaterial(NSVisualEffectMaterial material);
  // Read back by tests of the views that set it.
  NSVisualEffectBlendingMode blendingMode() const { return blendingMode_; }
  void setBlendingMode(NSVisualEffectBlendingMode mode);
  NSVisualEffectState state() const { return state_; }
  void setState(NSVisualEffectState state);
  // An image whose alpha decides where the material shows, stretched over the view's bounds:
  // the `capInset` points along each edge keep their size (rounded corners stay round), the
  // middle row and column of pixels stretch. None: the whole view.
  void setMaskImage(std::shared_ptr<NSImage> image, double capInset);
  std::shared_ptr<NSImage> maskImage() const { return maskImage_; }
  void setFrame(CGRect frame) override;
  // Drawn active: the state says so, or it follows a window that is key or main.
  bool isActive() const;

  // The tint of a material in an appearance, active or not, before blending.
  static NSColor materialColor(NSVisualEffectMaterial material, NSAppearanceName appearance, bool active);
  // What the view's layer is filled with now.
  NSColor backingColor() const;

  void viewDidMoveToWindow() override;

 protected:
  NSVisualEffectView() = default;
  // Second step of making one (subclasses' factories call it after init): the layer and the
  // observers of the appearance and of window activity.
  void attach();

 private:
  void refresh();
  void applyMask();
  std::shared_ptr<NSImage> maskImage_;
  double capInset_ = 0;
  NSVisualEffectMaterial material_ = NSVisualEffectMaterial::windowBackground;
  NSVisualEffectBlendingMode blendingMode_ = NSVisualEffectBlendingMode::behindWindow;
  NSVisualEffectState state_ = NSVisualEffectState::followsWindowActiveState;
  std::vector<notify::ObserverToken> observers_;
};

}  // namespace ui
