/*
 * Keeps the image view and its last drawn scale in one shared `Drawing`, which the notification
 * block reaches only weakly. `follow` moves the observation to another window, then draws at once
 * for its scale.
 */
#include "VMBrand/ScaledAppIcon.h"

#include "VMBrand/AppIcon.h"

namespace vmbrand {

void ScaledAppIcon::Drawing::drawFor(double s) {
  // `scale` starts at 0, so the constructor's call with 2 draws; following a window of scale 2
  // afterwards costs nothing.
  if (s == scale) return;
  scale = s;
  view->setImage(AppIcon::make(side, scale));
}

ScaledAppIcon::ScaledAppIcon(std::shared_ptr<ui::NSImageView> view, double side)
    : drawing_(std::make_shared<Drawing>(Drawing{std::move(view), side})) {
  drawing_->drawFor(2);
}

ScaledAppIcon::~ScaledAppIcon() {
  if (backingObserver_) notify::NotificationCenter::defaultCenter().removeObserver(*backingObserver_);
}

void ScaledAppIcon::follow(const std::shared_ptr<ui::NSWindow>& window) {
  auto& center = notify::NotificationCenter::defaultCenter();
  // The old observation ends first, so a window the view has left can no longer change the icon's
  // scale.
  if (backingObserver_) center.removeObserver(*backingObserver_);
  backingObserver_.reset();
  if (window) {
    std::weak_ptr<Drawing> weak = drawing_;
    std::weak_ptr<ui::NSWindow> weakWindow = window;
    backingObserver_ = center.addObserver(ui::NSWindowDidChangeBackingPropertiesNotification, window.get(), nullptr,
                                          [weak, weakWindow](const notify::Notification&) {
                                            auto drawing = weak.lock();
                                            auto win = weakWindow.lock();
                                            if (drawing && win) drawing->drawFor(win->backingScaleFactor());
                                          });
  }
  drawing_->drawFor(window ? window->backingScaleFactor() : 2);
}

}  // namespace vmbrand
