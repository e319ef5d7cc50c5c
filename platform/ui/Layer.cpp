/*
 * Holds pixel pictures, changes layer properties with fades, and paints layer trees with QPainter.
 * The opacity and background setters store the new value at once while a separate drawn value
 * follows it, and changes ask for a redraw through onDisplay_. LayerPainter::paint draws the
 * shadow, then the body through paintMasked and paintBody, which calls paint again for sublayers.
 * During a transition, content renders the body into a picture and blends it with the old one.
 * Layer coordinates grow upwards and the painter's downwards, so rectangles are flipped on the
 * way.
 */
#include "platform/ui/Layer.h"

#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QList>
#include <cmath>
#include <QLinearGradient>
#include <QPainter>
#include <QPaintDevice>
#include <QPainterPath>

#include "platform/ui/Animation.h"
#include "platform/ui/Backing.h"
#include "base/Clock.h"

namespace ui {

// A row length of zero or less means rows packed without padding, four bytes to a pixel.
NSImage::NSImage(int pixelsWide, int pixelsHigh, std::vector<uint8_t> bgra, int bytesPerRow)
    : width_(std::max(0, pixelsWide)),
      height_(std::max(0, pixelsHigh)),
      bytesPerRow_(bytesPerRow > 0 ? bytesPerRow : width_ * 4),
      size_{double(width_), double(height_)},
      bytes_(std::move(bgra)) {
  // A short buffer would be read past its end when drawn: keep the picture empty instead.
  if (bytesPerRow_ < width_ * 4 || bytes_.size() < size_t(bytesPerRow_) * size_t(height_)) {
    // With packed rows a 10 by 10 picture needs 400 bytes; given 399 it becomes 0 by 0, and
    // toQImage then returns a null image.
    width_ = height_ = 0;
    size_ = {};
  }
}

std::shared_ptr<NSImage> NSImage::filled(int width, int height, NSColor color) {
  std::vector<uint8_t> px(size_t(std::max(0, width)) * size_t(std::max(0, height)) * 4);
  // Colours are multiplied by alpha, as the premultiplied format in toQImage expects: white at
  // alpha 0.5 gives 127.5, rounded to 128, in all four bytes.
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
  // The QImage wraps these bytes without copying them, so the NSImage must outlive it.
  return QImage(image.bytes().data(), image.pixelsWide(), image.pixelsHigh(), image.bytesPerRow(),
                QImage::Format_ARGB32_Premultiplied);
}

QColor toQColor(const NSColor& c) { return QColor::fromRgbF(float(c.red), float(c.green), float(c.blue), float(c.alpha)); }

void CALayer::setContents(Contents contents) {
  contents_ = std::move(contents);
  setNeedsDisplay();
}

// For pixels altered in place: the contents object stays the same and just a redraw is asked for.
void CALayer::setContentsChanged() { setNeedsDisplay(); }

// A running fade: the picture it starts from and how far the new one has come in.
struct LayerTransition {
  // The name animationKeys reports. A layer holds one transition at a time, so a new fade replaces
  // the running one even under another key.
  std::string key;
  QImage from;
  double fraction = 0;
};

// Call this before setting the new contents: the picture to fade from is rendered here, at once.
// Types other than the fade are ignored and leave a running fade alone.
void CALayer::addAnimation(const CATransition& transition, const std::string& key) {
  if (transition.type != kCATransitionFade) return;
  const CGRect b = bounds();
  // The negated tests catch NaN too. With no area or no duration there is nothing to dissolve, and
  // a fade under way ends immediately.
  if (!(b.width() > 0) || !(b.height() > 0) || !(transition.duration > 0)) {
    transition_.reset();
    setNeedsDisplay();
    return;
  }
  ensureQtApplication();
  QScreen* screen = QGuiApplication::primaryScreen();
  const qreal scale = screen ? std::max<qreal>(1, screen->devicePixelRatio()) : 1;
  auto state = std::make_shared<LayerTransition>();
  state->key = key;
  // What shows now, a fade still under way included, is what the new picture dissolves from.
  state->from = LayerPainter::content(*this, QSizeF(b.width(), b.height()), scale);
  // Assigned after the capture above, because content reads the old transition_ to blend in a fade
  // still running.
  transition_ = state;
  // Weak references let the layer and the fade state go away while the animation callback still
  // exists.
  std::weak_ptr<CALayer> weak = weak_from_this();
  std::weak_ptr<LayerTransition> running = state;
  presentOverDuration(
      [weak, running](double f) {
        auto l = weak.lock();
        auto t = running.lock();
        // A replaced or removed fade no longer matches transition_, so its late steps change
        // nothing.
        if (!l || !t || l->transition_ != t) return false;
        // Dropping the state at the end sends paint back to drawing the body directly.
        if (f >= 1)
          l->transition_.reset();
        else
          t->fraction = f;
        l->setNeedsDisplay();
        return true;
      },
      transition.duration, transition.timingFunction);
  setNeedsDisplay();
}

std::vector<std::string> CALayer::animationKeys() const {
  if (!transition_) return {};
  return {transition_->key};
}

void CALayer::removeAllAnimations() {
  if (!transition_) return;
  transition_.reset();
  setNeedsDisplay();
}

void CALayer::setFrame(CGRect frame) {
  frame_ = frame.standardized();
  setNeedsDisplay();
}

namespace {
NSColor mixColors(const NSColor& a, const NSColor& b, double f) {
  // Plain linear steps: from 0.2 to 0.6 at f 0.5 gives 0.4.
  auto mix = [f](double x, double y) { return x + (y - x) * f; };
  return {mix(a.red, b.red), mix(a.green, b.green), mix(a.blue, b.blue), mix(a.alpha, b.alpha)};
}
}  // namespace

void CALayer::setOpacity(float value) {
  // Clamping alone would let NaN through, so a value that is not finite becomes fully opaque.
  const float target = std::isfinite(value) ? std::clamp(value, 0.0f, 1.0f) : 1.0f;
  // Read before anything is changed, so that a new fade starts from what is on screen: a fade from
  // 1 to 0 reversed halfway continues from 0.5.
  const float from = presentationOpacity();
  opacity = target;
  // A raised generation makes callbacks of earlier fades return false without touching the drawn
  // value.
  const uint64_t generation = ++opacityGeneration_;
  drawnOpacity_.reset();
  if (from != target) {
    std::weak_ptr<CALayer> weak = weak_from_this();
    const bool animated = animatePresentation([weak, generation, from, target](double f) {
      auto l = weak.lock();
      if (!l || l->opacityGeneration_ != generation) return false;
      if (f >= 1)
        l->drawnOpacity_.reset();
      else
        l->drawnOpacity_ = float(from + (target - from) * f);
      l->setNeedsDisplay();
      return true;
    });
    // The old value stays the drawn one until the first step arrives; otherwise the target would
    // flash up for a moment.
    if (animated) drawnOpacity_ = from;
  }
  setNeedsDisplay();
}

void CALayer::setBackgroundColor(std::optional<NSColor> color) {
  // As with the opacity, the shown colour is read before the stored one changes, so an interrupted
  // fade carries on without a jump.
  const std::optional<NSColor> from = presentationBackgroundColor();
  backgroundColor = color;
  const uint64_t generation = ++backgroundGeneration_;
  drawnBackground_.reset();
  if (from != color) {
    // No colour is its neighbour's colour with no alpha, so a fade in or out keeps its hue.
    const NSColor a = from ? *from : NSColor{color->red, color->green, color->blue, 0};
    const NSColor b = color ? *color : NSColor{a.red, a.green, a.blue, 0};
    std::weak_ptr<CALayer> weak = weak_from_this();
    const bool animated = animatePresentation([weak, generation, a, b](double f) {
      auto l = weak.lock();
      if (!l || l->backgroundGeneration_ != generation) return false;
      if (f >= 1)
        l->drawnBackground_.reset();
      else
        l->drawnBackground_ = std::optional<NSColor>(mixColors(a, b, f));
      l->setNeedsDisplay();
      return true;
    });
    if (animated) drawnBackground_ = from;
  }
  setNeedsDisplay();
}

void CALayer::setNeedsDisplay() {
  // Without a callback the request is dropped, so properties can be set before anyone listens.
  if (onDisplay_) onDisplay_();
}

namespace {

// Where contents of `source` proportions land within the layer's rectangle.
QRectF gravityRect(const std::string& gravity, const QRectF& rect, const QSizeF& source) {
  // A source without area would divide by zero, so it takes the whole rectangle as plain resizing
  // does.
  if (gravity == kCAGravityResize || !(source.width() > 0) || !(source.height() > 0)) return rect;
  const qreal sx = rect.width() / source.width(), sy = rect.height() / source.height();
  // Gravities other than resize and aspect fill are fitted. A 200 by 100 source in a 100 by 100
  // rectangle is scaled by 0.5 when fitted, and by 1 when filling, where it sticks out 50 on the
  // left and right.
  const qreal scale = gravity == kCAGravityResizeAspectFill ? std::max(sx, sy) : std::min(sx, sy);
  const QSizeF size(source.width() * scale, source.height() * scale);
  return QRectF(rect.center() - QPointF(size.width() / 2, size.height() / 2), size);
}

QRectF sourceRect(const CGRect& unit, int w, int h) {
  // A null rectangle stands for the whole picture. Otherwise fractions become pixels: a width of
  // 0.5 on a picture 200 wide reads 100 pixels.
  CGRect u = unit.isNull() ? CGRect(0, 0, 1, 1) : unit.standardized();
  return QRectF(u.minX() * w, u.minY() * h, u.width() * w, u.height() * h);
}

// Smooth sampling unless the filter that applies is nearest: magnification when the picture is
// drawn at least as large as its source in device pixels, else minification.
void applyContentsFilter(const CALayer& layer, QPainter& painter, const QRectF& rect, const QRectF& src) {
  const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
  // Both axes must reach the source size. A 100-point square at ratio 2 covers 200 device pixels,
  // so a 150-pixel source counts as magnified.
  const bool magnifies = rect.width() * ratio >= src.width() && rect.height() * ratio >= src.height();
  const std::string& filter = magnifies ? layer.magnificationFilter : layer.minificationFilter;
  painter.setRenderHint(QPainter::SmoothPixmapTransform, filter != kCAFilterNearest);
}

// Paints from back to front: background, gradient, contents, sublayers, border. The address of the
// pixels read goes into drawn, which is left untouched when no contents are painted; it is
// borrowed, not owned.
void paintBody(CALayer& layer, QPainter& painter, const QRectF& rect, const uint8_t** drawn) {
  QPainterPath rounded;
  rounded.addRoundedRect(rect, layer.cornerRadius, layer.cornerRadius);
  // Intersecting keeps the clip set by layers further out. It stays in force for the sublayers, so
  // they are cut to the rounded shape as well.
  if (layer.masksToBounds) painter.setClipPath(rounded, Qt::IntersectClip);

  if (auto background = layer.presentationBackgroundColor()) {
    if (layer.cornerRadius > 0)
      painter.fillPath(rounded, toQColor(*background));
    else
      painter.fillRect(rect, toQColor(*background));
  }
  if (!layer.gradientColors.empty()) {
    // Unit points measured from the lower left, as the layer's own coordinates are.
    auto at = [&](CGPoint p) {
      return QPointF(rect.left() + p.x * rect.width(), rect.top() + (1 - p.y) * rect.height());
    };
    QLinearGradient g(at(layer.startPoint), at(layer.endPoint));
    size_t n = layer.gradientColors.size();
    for (size_t i = 0; i < n; ++i) {
      // Colours without a location are spread evenly: three get 0, 0.5 and 1. A single colour
      // takes 0, which avoids dividing by n - 1 = 0.
      double stop = i < layer.gradientLocations.size() ? layer.gradientLocations[i]
                    : n == 1                           ? 0.0
                                                       : double(i) / double(n - 1);
      g.setColorAt(std::clamp(stop, 0.0, 1.0), toQColor(layer.gradientColors[i]));
    }
    painter.fillPath(rounded, g);
  }

  const auto& contents = layer.contents();
  painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
  // The variant may hold an image pointer that is null, so both the kind and the pointer are
  // tested.
  if (auto* image = std::get_if<std::shared_ptr<NSImage>>(&contents); image && *image) {
    QImage q = toQImage(**image);
    if (!q.isNull()) {
      QRectF src = sourceRect(layer.contentsRect, q.width(), q.height());
      const QRectF to = gravityRect(layer.contentsGravity, rect, src.size());
      applyContentsFilter(layer, painter, to, src);
      painter.drawImage(to, q, src);
      *drawn = (*image)->bytes().data();
    }
  } else if (auto* s = std::get_if<std::shared_ptr<surface::IOSurface>>(&contents); s && *s) {
    auto& surf = **s;
    // Surfaces with another element size, or that cannot be locked, are not drawn. The lock has to
    // last until drawImage is done, since the QImage reads straight from the surface's memory.
    if (surf.bytesPerElement() == 4 && surf.lock(true)) {
      const uint8_t* base = surf.baseAddress();
      if (base) {
        // BGRX in memory is Qt's RGB32 on a little-endian host: wrapped, not copied.
        QImage q(base, surf.width(), surf.height(), surf.bytesPerRow(), QImage::Format_RGB32);
        QRectF src = sourceRect(layer.contentsRect, q.width(), q.height());
        const QRectF to = gravityRect(layer.contentsGravity, rect, src.size());
        applyContentsFilter(layer, painter, to, src);
        // A source drawn at its own size needs no smoothing, so this overrides the filter chosen
        // just before.
        if (src.size() == to.size()) painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
        painter.drawImage(to, q, src);
        *drawn = base;
      }
      surf.unlock(true);
    }
  }

  for (auto& sub : layer.sublayers) {
    if (!sub) continue;
    CGRect f = sub->frame();
    // Flips y within the parent: in a rectangle 100 high, a child at y 10 with height 20 has maxY
    // 30 and so starts 70 below the top.
    QRectF r(rect.left() + f.minX(), rect.top() + rect.height() - f.maxY(), f.width(), f.height());
    // Saving confines the child's painter changes, such as its clip, to the child.
    painter.save();
    LayerPainter::paint(*sub, painter, r);
    painter.restore();
  }

  if (layer.borderWidth > 0) {
    painter.setClipping(false);
    QPen pen(toQColor(layer.borderColor));
    pen.setWidthF(layer.borderWidth);
    if (!layer.borderDashPattern.empty()) {
      // The toolkit counts dashes in pen widths; the layer in points.
      QList<qreal> dashes;
      // With a border 2 wide, dashes of 6 and 3 points become 3 and 1.5 pen widths. Negative
      // lengths count as 0.
      for (double d : layer.borderDashPattern) dashes.append(std::max(0.0, d) / layer.borderWidth);
      if (dashes.size() % 2) dashes.append(dashes);  // an odd list repeats, as the platform's does
      bool anyLength = false;
      for (qreal d : dashes) anyLength = anyLength || d > 0;
      // A pattern of nothing but zeros is skipped and the border stays solid.
      if (anyLength) {
        pen.setCapStyle(Qt::FlatCap);
        pen.setDashPattern(dashes);
        pen.setDashOffset(layer.borderDashPhase / layer.borderWidth);
      }
    }
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // The pen is centred on its path, so moving the path in by half the width keeps the whole
    // stroke inside the rectangle.
    double h = layer.borderWidth / 2;
    painter.drawRoundedRect(rect.adjusted(h, h, -h, -h), layer.cornerRadius, layer.cornerRadius);
  }
}

}  // namespace

namespace {
// Three box blurs of the alpha channel come close to a Gaussian blur of that radius.
void blurAlpha(QImage& image, int radius) {
  // Only alpha bytes are blurred; the colour bytes keep their old values, and paintShadow replaces
  // them afterwards.
  if (radius <= 0) return;
  const int w = image.width(), h = image.height();
  std::vector<int> line(size_t(std::max(w, h)));
  auto pass = [&](bool horizontal) {
    const int n = horizontal ? w : h, lines = horizontal ? h : w;
    for (int j = 0; j < lines; ++j) {
      auto at = [&](int i) -> uint8_t& {
        // Alpha is the fourth byte of an ARGB32 pixel on a little-endian host.
        uchar* row = image.scanLine(horizontal ? j : i);
        return row[(horizontal ? i : j) * 4 + 3];
      };
      // The line is copied first because the results overwrite it while the window still needs the
      // original values.
      for (int i = 0; i < n; ++i) line[size_t(i)] = at(i);
      int sum = 0;
      // Pixels beyond the ends count as 0, so the shape fades out towards the picture's edge.
      for (int i = -radius; i <= radius; ++i) sum += (i >= 0 && i < n) ? line[size_t(i)] : 0;
      for (int i = 0; i < n; ++i) {
        // The sum is divided by the full window: at radius 1 a lone 255 spreads as 85, 85, 85.
        at(i) = uint8_t(sum / (2 * radius + 1));
        // The window slides by dropping one value and adding one, so the cost per pixel does not
        // grow with the radius.
        const int out = i - radius, in = i + radius + 1;
        if (out >= 0) sum -= line[size_t(out)];
        if (in < n) sum += line[size_t(in)];
      }
    }
  };
  for (int k = 0; k < 3; ++k) {
    pass(true);
    pass(false);
  }
}
}  // namespace

// Draws a blurred, tinted silhouette of the layer behind it. A hidden or fully transparent layer
// casts none.
void LayerPainter::paintShadow(CALayer& layer, QPainter& painter, const QRectF& rect) {
  const float drawnOpacity = layer.presentationOpacity();
  if (layer.hidden || drawnOpacity <= 0 || !(layer.shadowOpacity > 0) || rect.isEmpty()) return;
  const double radius = std::clamp(std::isfinite(layer.shadowRadius) ? layer.shadowRadius : 0.0, 0.0, 100.0);
  const int blur = int(std::ceil(radius / 2));
  // Three blurs each spread by blur pixels, so the margin holds them all plus one: radius 10 gives
  // blur 5 and margin 16.
  const int margin = 3 * blur + 1;
  const QSize size(int(std::ceil(rect.width())) + 2 * margin, int(std::ceil(rect.height())) + 2 * margin);
  // A silhouette this large is not attempted, and the layer is drawn without a shadow.
  if (size.width() > 8192 || size.height() > 8192) return;
  // The layer's silhouette: everything it draws, without its own shadow or opacity.
  QImage shape(size, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds undefined pixels until it is filled.
  shape.fill(Qt::transparent);
  {
    QPainter p(&shape);
    // The layer's own fields are changed for the nested paint and must be restored after it, since
    // the same layer is drawn for real next. The drawn opacity is cleared as well, so a running
    // fade does not thin the silhouette.
    const float saved = layer.opacity;
    auto savedDrawn = layer.drawnOpacity_;
    layer.opacity = 1;
    layer.drawnOpacity_.reset();
    const float shadowSaved = layer.shadowOpacity;
    layer.shadowOpacity = 0;
    paint(layer, p, QRectF(margin, margin, rect.width(), rect.height()), false);
    layer.shadowOpacity = shadowSaved;
    layer.opacity = saved;
    layer.drawnOpacity_ = savedDrawn;
  }
  blurAlpha(shape, blur);
  {
    QPainter p(&shape);
    // SourceIn keeps the silhouette's alpha and replaces its colour with the fill.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    NSColor c = layer.shadowColor;
    // The colour's alpha is applied once, through the painter's opacity below; leaving it in here
    // would count it twice.
    c.alpha = 1;
    p.fillRect(shape.rect(), toQColor(c));
  }
  painter.save();
  painter.setOpacity(painter.opacity() * drawnOpacity * std::clamp(layer.shadowOpacity, 0.0f, 1.0f) *
                     std::clamp(layer.shadowColor.alpha, 0.0, 1.0));
  // The offset's y grows upwards, the painter's downwards.
  painter.drawImage(QPointF(rect.left() - margin + layer.shadowOffset.width, rect.top() - margin - layer.shadowOffset.height),
                    shape);
  painter.restore();
}

namespace {
// The body within the layer's mask.
void paintMasked(CALayer& layer, QPainter& painter, const QRectF& rect, const uint8_t** drawn) {
  if (!layer.mask) {
    paintBody(layer, painter, rect, drawn);
    return;
  }
  // Draw into a picture of its own, then keep it only where the mask is opaque.
  QSize size(int(std::ceil(rect.width())), int(std::ceil(rect.height())));
  // A separate picture is needed because the compositing below would otherwise also erase what the
  // painter already holds around the layer.
  QImage body(size, QImage::Format_ARGB32_Premultiplied);
  body.fill(Qt::transparent);
  {
    QPainter p(&body);
    paintBody(layer, p, QRectF(QPointF(0, 0), rect.size()), drawn);
    CGRect mf = layer.mask->frame();
    // The mask's frame is in the layer's coordinates and is flipped as a sublayer's is.
    QRectF mr(mf.minX(), rect.height() - mf.maxY(), mf.width(), mf.height());
    QImage alpha(size, QImage::Format_ARGB32_Premultiplied);
    alpha.fill(Qt::transparent);
    {
      QPainter mp(&alpha);
      LayerPainter::paint(*layer.mask, mp, mr);
    }
    // DestinationIn scales the body by the mask's alpha, so the mask's colours have no effect.
    p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    p.drawImage(0, 0, alpha);
  }
  painter.drawImage(rect.topLeft(), body);
}
}  // namespace

// Renders the masked body without shadow or layer opacity, which paint adds itself, and blends in
// a running transition. The size is in points and scale gives pixels per point.
QImage LayerPainter::content(CALayer& layer, const QSizeF& size, qreal scale, const uint8_t** drawn) {
  // Rounded up so that a partial pixel is not lost, with at least 1 each way so the picture is not
  // null.
  const QSize pixels(std::max(1, int(std::ceil(size.width() * scale))), std::max(1, int(std::ceil(size.height() * scale))));
  QImage now(pixels, QImage::Format_ARGB32_Premultiplied);
  now.setDevicePixelRatio(scale);
  now.fill(Qt::transparent);
  const uint8_t* read = nullptr;
  {
    QPainter p(&now);
    paintMasked(layer, p, QRectF(QPointF(0, 0), size), &read);
  }
  if (drawn) *drawn = read;
  auto t = layer.transition_;
  if (!t || t->from.isNull()) return now;
  // A dissolve: each premultiplied byte is the old picture's share plus the new one's.
  QImage from = t->from.size() == pixels ? t->from
                                         : t->from.scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  from = from.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  QImage mixed(pixels, QImage::Format_ARGB32_Premultiplied);
  mixed.setDevicePixelRatio(scale);
  // The share runs from 0 to 256 so that shifting by 8 divides exactly. At fraction 0.25 it is 64:
  // an old byte of 200 and a new one of 100 give (200 * 192 + 100 * 64) >> 8 = 175.
  const int in = int(std::lround(std::clamp(t->fraction, 0.0, 1.0) * 256));
  for (int y = 0; y < pixels.height(); ++y) {
    const uchar* a = from.constScanLine(y);
    const uchar* b = now.constScanLine(y);
    uchar* out = mixed.scanLine(y);
    for (int i = 0; i < pixels.width() * 4; ++i) out[i] = uchar((a[i] * (256 - in) + b[i] * in) >> 8);
  }
  return mixed;
}

void LayerPainter::paint(CALayer& layer, QPainter& painter, const QRectF& rect, bool withShadow) {
  const float drawnOpacity = layer.presentationOpacity();
  if (layer.hidden || drawnOpacity <= 0) return;
  // The clock is read only when someone wants the time.
  const uint64_t started = layer.onDrawn ? base::hostTicks() : 0;
  // The shadow goes first so that it lies behind, and before the opacity is set, because
  // paintShadow applies the layer's opacity on its own.
  if (withShadow) paintShadow(layer, painter, rect);
  painter.save();
  // Multiplying by the painter's current opacity makes sublayers fade along with their parents.
  painter.setOpacity(painter.opacity() * drawnOpacity);
  const uint8_t* drawn = nullptr;
  if (layer.transition_) {
    const qreal scale = painter.device() ? std::max<qreal>(1, painter.device()->devicePixelRatioF()) : 1;
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.drawImage(rect, content(layer, rect.size(), scale, &drawn));
  } else {
    paintMasked(layer, painter, rect, &drawn);
  }
  painter.restore();
  // Null when this layer's own contents were not drawn; sublayers record theirs in their own paint
  // call.
  layer.lastDrawnPixels_ = drawn;
  ++layer.drawCount_;
  if (layer.onDrawn) layer.onDrawn(base::hostTicks() - started);
}

}  // namespace ui
