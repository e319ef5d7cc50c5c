/*
 * Shows an image through a QLabel, placing and scaling it by the chosen mode. imageRect works out
 * the geometry and applyImage turns it into a pixmap of the right pixel size. A new image, a new
 * mode or a changed view size runs applyImage again.
 */
#include "platform/ui/ImageView.h"

#include <QLabel>
#include <algorithm>
#include <cmath>

#include "platform/ui/Backing.h"
#include "platform/ui/ControlBacking.h"

namespace ui {

NSImageView::NSImageView() : NSView(controlBacking<QLabel>()) {}

std::shared_ptr<NSImageView> NSImageView::make(std::shared_ptr<NSImage> image) {
  // The constructor is private, so std::make_shared cannot reach it.
  auto v = std::shared_ptr<NSImageView>(new NSImageView());
  // The frame must be set before the image, because applyImage scales to the bounds.
  v->init(CGRect(0, 0, image ? image->size().width : 16, image ? image->size().height : 16));
  v->setImage(std::move(image));
  return v;
}

void NSImageView::setImage(std::shared_ptr<NSImage> image) {
  image_ = std::move(image);
  applyImage();
  // The label can come from the image's description, so a new image may change it.
  applyAccessibilityLabel();
}

void NSImageView::setImageScaling(NSImageScaling scaling) {
  scaling_ = scaling;
  applyImage();
}

void NSImageView::setFrame(CGRect frame) {
  const CGSize before = this->frame().size;
  NSView::setFrame(frame);
  // Moving the view leaves the pixmap as it is; only a new size needs another scaling.
  if (this->frame().size != before) applyImage();
}

CGRect NSImageView::imageRect() const {
  const CGRect b = bounds();
  if (!image_ || scaling_ == NSImageScaling::scaleAxesIndependently) return b;
  const CGSize size = image_->size();
  // An image without area would divide by zero below.
  if (!(size.width > 0) || !(size.height > 0)) return b;
  double scale = 1;
  // A 200 by 100 image in bounds of 100 by 100 gives min(0.5, 1) = 0.5, so it is drawn 100 by 50,
  // starting at y 25.
  const double fit = std::min(b.width() / size.width, b.height() / size.height);
  if (scaling_ == NSImageScaling::scaleProportionallyUpOrDown || (scaling_ == NSImageScaling::scaleProportionallyDown && fit < 1))
    scale = fit;
  const double w = size.width * scale, h = size.height * scale;
  return CGRect(b.minX() + (b.width() - w) / 2, b.minY() + (b.height() - h) / 2, w, h);
}

void NSImageView::applyImage() {
  auto* label = controlWidget<QLabel>(*this);
  if (!label) return;
  if (!image_) {
    label->setPixmap(QPixmap());
    return;
  }
  QPixmap pixmap = toQPixmap(*image_, label->palette().color(QPalette::WindowText));
  if (scaling_ == NSImageScaling::scaleAxesIndependently) {
    // The label does the stretching itself, so the pixmap keeps its own size.
    label->setScaledContents(true);
    label->setPixmap(pixmap);
    return;
  }
  // Drawn at the size it takes in the bounds, centred, at the screen's pixels per point.
  label->setScaledContents(false);
  label->setAlignment(Qt::AlignCenter);
  const CGRect r = imageRect();
  const qreal ratio = std::max<qreal>(1, label->devicePixelRatioF());
  // A 50 by 25 rectangle at ratio 2 needs 100 by 50 pixels; the lower bound of 1 avoids scaling to
  // an empty pixmap.
  const QSize pixels(std::max(1, int(std::lround(r.width() * ratio))), std::max(1, int(std::lround(r.height() * ratio))));
  if (pixmap.size() != pixels) pixmap = pixmap.scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  pixmap.setDevicePixelRatio(ratio);
  label->setPixmap(pixmap);
}

std::string NSImageView::accessibilityLabel() const {
  std::string own = NSView::accessibilityLabel();
  if (!own.empty() || !image_) return own;
  return image_->accessibilityDescription;
}

}  // namespace ui
