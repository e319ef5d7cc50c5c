#pragma once
// The application icon in an image view, drawn for the backing scale of the window the view lies
// in (2 before it has one) and drawn again when that window moves to a screen of another scale,
// so its pixels stay the screen's own.
#include <memory>
#include <optional>

#include "platform/notify/NotificationCenter.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Window.h"

namespace vmbrand {

class ScaledAppIcon {
 public:
  // Draws the icon at `side` points into `view` for scale 2.
  ScaledAppIcon(std::shared_ptr<ui::NSImageView> view, double side);
  ~ScaledAppIcon();
  ScaledAppIcon(const ScaledAppIcon&) = delete;
  ScaledAppIcon& operator=(const ScaledAppIcon&) = delete;

  // Follows the window the view now lies in; none draws for scale 2.
  void follow(const std::shared_ptr<ui::NSWindow>& window);

 private:
  struct Drawing {
    std::shared_ptr<ui::NSImageView> view;
    double side = 0;
    double scale = 0;  // the scale it was last drawn for
    void drawFor(double scale);
  };
  std::shared_ptr<Drawing> drawing_;
  std::optional<notify::ObserverToken> backingObserver_;
};

}  // namespace vmbrand
