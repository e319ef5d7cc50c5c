#include "platform/ui/Layer.h"

#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include "platform/ui/Backing.h"

namespace ui {

NSImage::NSImage(int pixelsWide, int pixelsHigh, std::vector<uint8_t> bgra, int bytesPerRow)
    : width_(std::max(0, pixelsWide)),
      height_(std::max(0, pixelsHigh)),
      bytesPerRow_(bytesPerRow > 0 ? bytesPerRow : width_ * 4),
      size_{double(width_), double(height_)},
      bytes_(std::move(bgra)) {
  // A short buffer would be read past its end when drawn: keep the picture empty instead.
  if (bytesPerRow_ < width_ * 4 || bytes_.size() < size_t(bytesPerRow_) * size_t(height_)) {
    width_ = height_ = 0;
    size_ = {};
  }
}

std::shared_ptr<NSImage> NSImage::filled(int width, int height, NSColor color) {
  std::vector<uint8_t> px(size_t(std::max(0, width)) * size_t(std::max(0, height)) * 4);
  auto c = [&](double v) { return uint8_t(std::lround(std::clamp(v * color.alpha, 0.0, 1.0) * 255)); };
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = c(color.blue);
    px[i + 1] = c(color.green);
    px[i + 2] = c(color.red);
    px[i + 3] = uint8_t(std::lround(std::clamp(color.alpha, 0.0, 1.0) * 255));
  }
  return std::make_shared<NSImage>(width, height, std::move(px));
}

QImage toQImage(const NSImage& image) {
  if (image.pixelsWide() == 0 || image.pixelsHigh() == 0) return {};
  return QImage(image.bytes().data(), image.pixelsWide(), image.pixelsHigh(), image.bytesPerRow(),
                QImage::Format_ARGB32_Premultiplied);
}

QColor toQColor(const NSColor& c) { return QColor::fromRgbF(float(c.red), float(c.green), float(c.blue), float(c.alpha)); }

void CALayer::setContents(Contents contents) {
  contents_ = std::move(contents);
  setNeedsDisplay();
}

void CALayer::setContentsChanged() { setNeedsDisplay(); }

void CALayer::setFrame(CGRect frame) {
  frame_ = frame.standardized();
  setNeedsDisplay();
}

void CALayer::setNeedsDisplay() {
  if (onDisplay_) onDisplay_();
}

namespace {

QRectF sourceRect(const CGRect& unit, int w, int h) {
  CGRect u = unit.isNull() ? CGRect(0, 0, 1, 1) : unit.standardized();
  return QRectF(u.minX() * w, u.minY() * h, u.width() * w, u.height() * h);
}

void paintBody(CALayer& layer, QPainter& painter, const QRectF& rect, const uint8_t** drawn) {
  QPainterPath rounded;
  rounded.addRoundedRect(rect, layer.cornerRadius, layer.cornerRadius);
  if (layer.masksToBounds) painter.setClipPath(rounded, Qt::IntersectClip);

  if (layer.backgroundColor) {
    if (layer.cornerRadius > 0)
      painter.fillPath(rounded, toQColor(*layer.backgroundColor));
    else
      painter.fillRect(rect, toQColor(*layer.backgroundColor));
  }
  if (!layer.gradientColors.empty()) {
    // Unit points measured from the lower left, as the layer's own coordinates are.
    auto at = [&](CGPoint p) {
      return QPointF(rect.left() + p.x * rect.width(), rect.top() + (1 - p.y) * rect.height());
    };
    QLinearGradient g(at(layer.startPoint), at(layer.endPoint));
    size_t n = layer.gradientColors.size();
    for (size_t i = 0; i < n; ++i) {
      double stop = i < layer.gradientLocations.size() ? layer.gradientLocations[i]
                    : n == 1                           ? 0.0
                                                       : double(i) / double(n - 1);
      g.setColorAt(std::clamp(stop, 0.0, 1.0), toQColor(layer.gradientColors[i]));
    }
    painter.fillPath(rounded, g);
  }

  const auto& contents = layer.contents();
  painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
  if (auto* image = std::get_if<std::shared_ptr<NSImage>>(&contents); image && *image) {
    QImage q = toQImage(**image);
    if (!q.isNull()) {
      painter.drawImage(rect, q, sourceRect(layer.contentsRect, q.width(), q.height()));
      *drawn = (*image)->bytes().data();
    }
  } else if (auto* s = std::get_if<std::shared_ptr<surface::IOSurface>>(&contents); s && *s) {
    auto& surf = **s;
    if (surf.bytesPerElement() == 4 && surf.lock(true)) {
      const uint8_t* base = surf.baseAddress();
      if (base) {
        // BGRX in memory is Qt's RGB32 on a little-endian host: wrapped, not copied.
        QImage q(base, surf.width(), surf.height(), surf.bytesPerRow(), QImage::Format_RGB32);
        QRectF src = sourceRect(layer.contentsRect, q.width(), q.height());
        if (src.size() == rect.size()) painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
        painter.drawImage(rect, q, src);
        *drawn = base;
      }
      surf.unlock(true);
    }
  }

  for (auto& sub : layer.sublayers) {
    if (!sub) continue;
    CGRect f = sub->frame();
    QRectF r(rect.left() + f.minX(), rect.top() + rect.height() - f.maxY(), f.width(), f.height());
    painter.save();
    LayerPainter::paint(*sub, painter, r);
    painter.restore();
  }

  if (layer.borderWidth > 0) {
    painter.setClipping(false);
    QPen pen(toQColor(layer.borderColor));
    pen.setWidthF(layer.borderWidth);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    double h = layer.borderWidth / 2;
    painter.drawRoundedRect(rect.adjusted(h, h, -h, -h), layer.cornerRadius, layer.cornerRadius);
  }
}

}  // namespace

void LayerPainter::paint(CALayer& layer, QPainter& painter, const QRectF& rect) {
  if (layer.hidden || layer.opacity <= 0) return;
  painter.save();
  painter.setOpacity(painter.opacity() * layer.opacity);
  const uint8_t* drawn = nullptr;
  if (layer.mask) {
    // Draw into a picture of its own, then keep it only where the mask is opaque.
    QSize size(int(std::ceil(rect.width())), int(std::ceil(rect.height())));
    QImage body(size, QImage::Format_ARGB32_Premultiplied);
    body.fill(Qt::transparent);
    {
      QPainter p(&body);
      paintBody(layer, p, QRectF(QPointF(0, 0), rect.size()), &drawn);
      CGRect mf = layer.mask->frame();
      QRectF mr(mf.minX(), rect.height() - mf.maxY(), mf.width(), mf.height());
      QImage alpha(size, QImage::Format_ARGB32_Premultiplied);
      alpha.fill(Qt::transparent);
      {
        QPainter mp(&alpha);
        paint(*layer.mask, mp, mr);
      }
      p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
      p.drawImage(0, 0, alpha);
    }
    painter.drawImage(rect.topLeft(), body);
  } else {
    paintBody(layer, painter, rect, &drawn);
  }
  painter.restore();
  layer.lastDrawnPixels_ = drawn;
  ++layer.drawCount_;
}

}  // namespace ui
