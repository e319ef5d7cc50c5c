#pragma once
// An image fitted into a view.
//
// Main thread only.
#include <memory>
#include <string>

#include "platform/ui/Control.h"

namespace ui {

// How an image view fits its image into its bounds: shrunk in its proportions when larger (the
// default), stretched to the bounds, at its own size, or grown or shrunk in its proportions.
// Centred whenever it does not fill the bounds.
enum class NSImageScaling { scaleProportionallyDown = 0, scaleAxesIndependently = 1, scaleNone = 2, scaleProportionallyUpOrDown = 3 };

class NSImageView : public NSView {
 public:
  static std::shared_ptr<NSImageView> make(std::shared_ptr<NSImage> image = nullptr);
  std::shared_ptr<NSImage> image() const { return image_; }
  void setImage(std::shared_ptr<NSImage> image);
  NSImageScaling imageScaling() const { return scaling_; }
  void setImageScaling(NSImageScaling scaling);
  // Where the image is drawn in the view's bounds (tests read it).
  CGRect imageRect() const;
  void setFrame(CGRect frame) override;
  // The label given to the view, else its image's accessibility description.
  std::string accessibilityLabel() const override;

 private:
  NSImageView();
  void applyImage();
  std::shared_ptr<NSImage> image_;
  NSImageScaling scaling_ = NSImageScaling::scaleProportionallyDown;
};

}  // namespace ui
