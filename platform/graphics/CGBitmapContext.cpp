/*
 * Rasterises paths, gradients, images and text into a bitmap through cairo. The painting methods
 * wrap their cairo calls in a callback, which paintShape runs either straight on the context or on
 * an offscreen layer whose blurred alpha becomes the shadow; clipping works on the context
 * directly. Paths arrive already in base space and need just the vertical flip, while gradients,
 * images, text and the stroking pen go through the current transform. The one cairo context lives
 * as long as the object and carries the clip, so backendSave and backendRestore have to stay
 * paired.
 */
#include "platform/graphics/CGBitmapContext.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/graphics/PangoText.h"

namespace graphics {

namespace {

// With RGB24 cairo ignores the fourth byte; with ARGB32 it keeps alpha there and expects the
// colour bytes premultiplied by it.
cairo_format_t formatOf(PixelLayout layout) {
  // On a little-endian host cairo's 32-bit formats lie in memory as B, G, R, then X or A.
  return layout == PixelLayout::bgrx ? CAIRO_FORMAT_RGB24 : CAIRO_FORMAT_ARGB32;
}

// Both limits are inclusive. The two create overloads share this check before they ask cairo for a
// surface.
bool sizeAllowed(int width, int height) {
  return width >= 1 && height >= 1 && width <= CGImage::kMaxDimension && height <= CGImage::kMaxDimension;
}

bool finite(CGPoint p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// A single infinite or NaN coordinate rejects the whole path; a path without elements passes.
bool pathFinite(const CGPath& path) {
  for (const CGPathElement& e : path.elements())
    for (CGPoint p : e.points)
      if (!finite(p)) return false;
  return true;
}

// User space → cairo's device space (y down): the state's transform, then the flip.
cairo_matrix_t cairoMatrix(const CGAffineTransform& ctm, int height) {
  cairo_matrix_t m;
  // The arguments go in as xx, yx, xy, yy, x0, y0, so the result is x' = a*x + c*y + tx and y' =
  // height - (b*x + d*y + ty). With the identity and a height of 100, user point (10, 20) lands at
  // (10, 80).
  cairo_matrix_init(&m, ctm.a, -ctm.b, ctm.c, -ctm.d, ctm.tx, height - ctm.ty);
  return m;
}

// Replaces the matrix instead of multiplying into it, so whatever an earlier call left there does
// not matter. It suits paths that are already in base space: y = 0 maps to the bottom edge, y =
// height to row 0.
void setFlip(cairo_t* cr, int height) {
  cairo_matrix_t flip;
  cairo_matrix_init(&flip, 1, 0, 0, -1, 0, height);
  cairo_set_matrix(cr, &flip);
}

// The points are converted by the matrix that is set on cr at this moment, so the caller has to
// set it first. The path is cleared at the start because cairo_save and cairo_restore do not cover
// it.
void emitPath(cairo_t* cr, const CGPath& path) {
  cairo_new_path(cr);
  // Tracks the current point in the path's own coordinates, which the quadratic case needs as its
  // starting point.
  CGPoint cur{0, 0};
  for (const CGPathElement& e : path.elements()) {
    const auto& p = e.points;
    switch (e.type) {
      case CGPathElementType::moveToPoint: cairo_move_to(cr, p[0].x, p[0].y); cur = p[0]; break;
      case CGPathElementType::addLineToPoint: cairo_line_to(cr, p[0].x, p[0].y); cur = p[0]; break;
      case CGPathElementType::addQuadCurveToPoint: {
        // The cubic with the same curve: control points two thirds of the way to the quad's.
        CGPoint c1{cur.x + 2.0 / 3.0 * (p[0].x - cur.x), cur.y + 2.0 / 3.0 * (p[0].y - cur.y)};
        // For a quad from (0, 0) with control (3, 3) and end (6, 0), c1 is (2, 2) and c2 is (4,
        // 2).
        CGPoint c2{p[1].x + 2.0 / 3.0 * (p[0].x - p[1].x), p[1].y + 2.0 / 3.0 * (p[0].y - p[1].y)};
        cairo_curve_to(cr, c1.x, c1.y, c2.x, c2.y, p[1].x, p[1].y);
        cur = p[1];
        break;
      }
      case CGPathElementType::addCurveToPoint:
        cairo_curve_to(cr, p[0].x, p[0].y, p[1].x, p[1].y, p[2].x, p[2].y);
        cur = p[2];
        break;
      case CGPathElementType::closeSubpath: {
        cairo_close_path(cr);
        double x, y;
        // Closing moves the current point back to the start of the subpath. Reading it from cairo
        // keeps cur right for a quadratic curve that follows without a new move.
        cairo_get_current_point(cr, &x, &y);
        cur = {x, y};
        break;
      }
    }
  }
}

// The components are passed unpremultiplied; cairo does the multiplication by alpha itself.
void setColor(cairo_t* cr, CGColor c) { cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha); }

cairo_fill_rule_t fillRule(CGPathFillRule rule) {
  return rule == CGPathFillRule::evenOdd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING;
}

// Colours and locations are read in parallel, so the gradient must have at least as many locations
// as colours.
void addStops(cairo_pattern_t* pattern, const CGGradient& gradient) {
  for (size_t i = 0; i < gradient.colors.size(); ++i) {
    const CGColor& c = gradient.colors[i];
    cairo_pattern_add_color_stop_rgba(pattern, gradient.locations[i], c.red, c.green, c.blue, c.alpha);
  }
}

// Three box blurs of the alpha channel approximate a Gaussian whose deviation is half the blur.
cairo_surface_t* blurredAlpha(cairo_surface_t* layer, CGFloat blur) {
  // The layer must be a 32-bit ARGB surface that has been flushed, since its memory is read
  // directly. The caller owns the returned A8 surface.
  int w = cairo_image_surface_get_width(layer), h = cairo_image_surface_get_height(layer);
  cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, w, h);
  if (cairo_surface_status(mask) != CAIRO_STATUS_SUCCESS) return mask;
  const uint8_t* src = cairo_image_surface_get_data(layer);
  int sstride = cairo_image_surface_get_stride(layer);
  uint8_t* dst = cairo_image_surface_get_data(mask);
  int dstride = cairo_image_surface_get_stride(mask);
  // The working copies are packed at w bytes a row, without the padding that either surface's
  // stride may add, so the passes can index them by w alone.
  std::vector<uint8_t> a(static_cast<size_t>(w) * h), tmp(a.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) a[static_cast<size_t>(y) * w + x] = src[static_cast<size_t>(y) * sstride + x * 4 + 3];
  // Three boxes of width w = sqrt(4σ² + 1) add up to a Gaussian of deviation σ.
  double sigma = blur / 2;
  // The radius is (box width - 1) / 2, rounded. A blur of 4 gives a deviation of 2, a width of
  // sqrt(17) = 4.12 and a radius of 1.56, rounded to 2, so the boxes are 5 pixels wide. Below a
  // blur of about 1.73 the radius is 0 and the alpha is copied unblurred.
  int radius = static_cast<int>(std::lround((std::sqrt(4 * sigma * sigma + 1) - 1) / 2));
  if (radius > 0) {
    // Blurs each row or each column with a running sum, so the cost per pixel does not grow with
    // the radius. Input and output must be different buffers, because pixels already passed are
    // read again when they leave the window.
    auto pass = [&](std::vector<uint8_t>& in, std::vector<uint8_t>& out, bool horizontal) {
      int lines = horizontal ? h : w, len = horizontal ? w : h;
      for (int l = 0; l < lines; ++l) {
        auto at = [&](int i) -> uint8_t& {
          return horizontal ? in[static_cast<size_t>(l) * w + i] : in[static_cast<size_t>(i) * w + l];
        };
        auto put = [&](int i) -> uint8_t& {
          return horizontal ? out[static_cast<size_t>(l) * w + i] : out[static_cast<size_t>(i) * w + l];
        };
        int sum = 0;
        // Fills the window centred on pixel 0. Positions outside the line count as transparent.
        for (int i = -radius; i <= radius; ++i) sum += (i >= 0 && i < len) ? at(i) : 0;
        for (int i = 0; i < len; ++i) {
          // The divisor stays the full box width at the borders too, so the alpha fades out there.
          // The sum is at most 255 times that width, so the quotient fits a byte.
          put(i) = static_cast<uint8_t>(sum / (2 * radius + 1));
          // Moves the window on by one: with radius 2 at i = 4 it covers 2 to 6, so pixel 7 enters
          // and pixel 2 leaves.
          int add = i + radius + 1, drop = i - radius;
          if (add < len) sum += at(add);
          if (drop >= 0) sum -= at(drop);
        }
      }
    };
    // Each round blurs the rows into tmp and the columns back into a, so the result is always in a
    // when the loop ends.
    for (int k = 0; k < 3; ++k) {
      pass(a, tmp, true);
      pass(tmp, a, false);
    }
  }
  for (int y = 0; y < h; ++y) std::copy_n(&a[static_cast<size_t>(y) * w], w, dst + static_cast<size_t>(y) * dstride);
  // The mask's memory was written behind cairo's back, and cairo has to be told before it uses the
  // surface as a source.
  cairo_surface_mark_dirty(mask);
  return mask;
}

}  // namespace

std::shared_ptr<CGBitmapContext> CGBitmapContext::create(int width, int height, PixelLayout layout) {
  if (!sizeAllowed(width, height)) return nullptr;
  cairo_surface_t* s = cairo_image_surface_create(formatOf(layout), width, height);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    // On failure cairo returns an error surface, not a null pointer, hence the status test and the
    // release of the reference.
    cairo_surface_destroy(s);
    return nullptr;
  }
  // The constructor is private, which rules out std::make_shared here.
  return std::shared_ptr<CGBitmapContext>(
      new CGBitmapContext(s, width, height, cairo_image_surface_get_stride(s), layout));
}

std::shared_ptr<CGBitmapContext> CGBitmapContext::create(uint8_t* data, int width, int height, int bytesPerRow,
                                                         PixelLayout layout) {
  // For a width of 10 a row needs at least 40 bytes: 44 is accepted, 42 is refused as no multiple
  // of 4. Padding bytes beyond the pixels are allowed.
  if (!data || !sizeAllowed(width, height) || bytesPerRow < width * 4 || bytesPerRow % 4 != 0) return nullptr;
  cairo_surface_t* s = cairo_image_surface_create_for_data(data, formatOf(layout), width, height, bytesPerRow);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return nullptr;
  }
  return std::shared_ptr<CGBitmapContext>(new CGBitmapContext(s, width, height, bytesPerRow, layout));
}

// Takes over the caller's reference to the surface; cairo_create adds one of its own for the
// context.
CGBitmapContext::CGBitmapContext(cairo_surface_t* surface, int width, int height, int bytesPerRow, PixelLayout layout)
    : surface_(surface), cr_(cairo_create(surface)), width_(width), height_(height), bytesPerRow_(bytesPerRow),
      layout_(layout) {}

// Drops the context's reference and then the object's own. Pixel memory that the caller supplied
// is not freed by this.
CGBitmapContext::~CGBitmapContext() {
  cairo_destroy(cr_);
  cairo_surface_destroy(surface_);
}

// Flushing first makes cairo finish pending drawing, so the bytes are current. The span covers
// bytesPerRow * height bytes, row padding included.
std::span<uint8_t> CGBitmapContext::data() {
  cairo_surface_flush(surface_);
  return {cairo_image_surface_get_data(surface_), static_cast<size_t>(bytesPerRow_) * height_};
}

void CGBitmapContext::markDirty() { cairo_surface_mark_dirty(surface_); }

// Coordinates outside the bitmap answer four zero bytes, which cannot be told apart from a
// transparent pixel.
std::array<uint8_t, 4> CGBitmapContext::pixel(int x, int row) {
  if (x < 0 || row < 0 || x >= width_ || row >= height_) return {0, 0, 0, 0};
  const uint8_t* p = data().data() + static_cast<size_t>(row) * bytesPerRow_ + static_cast<size_t>(x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

std::shared_ptr<const CGImage> CGBitmapContext::makeImage() {
  return CGImage::create(width_, height_, bytesPerRow_, layout_, data());
}

// Guards the methods that hand the user transform to cairo. A scale of (0, 1), for example, has
// determinant 0 and is refused. Fills and clips need no such check because they set just the flip.
bool CGBitmapContext::userSpaceUsable() const {
  const CGAffineTransform& m = ctm();
  double det = m.a * m.d - m.b * m.c;
  // cairo refuses a singular matrix for good; nothing drawn through one would be visible anyway.
  return std::isfinite(det) && det != 0 && std::isfinite(m.tx) && std::isfinite(m.ty);
}

template <typename Draw>
void CGBitmapContext::paintShape(Draw&& draw) {
  // The callback may run on cr_ or on a fresh layer context, so it must use the context it is
  // given and set its own matrix first.
  const CGGState& st = gstate();
  cairo_operator_t op = st.blendMode == CGBlendMode::copy    ? CAIRO_OPERATOR_SOURCE
                        : st.blendMode == CGBlendMode::clear ? CAIRO_OPERATOR_CLEAR
                                                             : CAIRO_OPERATOR_OVER;
  if (!st.shadow) {
    // The save and restore pair discards the matrix, source, line settings and any extra clip that
    // the callback sets, leaving the context's own clip as it was.
    cairo_save(cr_);
    cairo_set_operator(cr_, op);
    draw(cr_);
    cairo_restore(cr_);
    return;
  }
  // The shape goes to a layer first: the shadow is cast by the shape as a whole.
  cairo_surface_t* layer = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width_, height_);
  if (cairo_surface_status(layer) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(layer);
    return;
  }
  cairo_t* lc = cairo_create(layer);
  // The layer's context starts without a clip, so parts of the shape outside the current clip
  // still cast a shadow into it. The clip on cr_ applies when shadow and shape are composited
  // below.
  draw(lc);
  cairo_destroy(lc);
  cairo_surface_flush(layer);
  cairo_save(cr_);
  // Layer and mask are already in device pixels, so they must be placed without any transform.
  cairo_identity_matrix(cr_);
  cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
  cairo_surface_t* mask = blurredAlpha(layer, st.shadow->blur);
  CGColor sc = st.shadow->color;
  cairo_set_source_rgba(cr_, sc.red, sc.green, sc.blue, sc.alpha);
  // The offset is in the base space (y up); cairo's rows grow downwards.
  cairo_mask_surface(cr_, mask, st.shadow->offset.width, -st.shadow->offset.height);
  cairo_surface_destroy(mask);
  // The shape goes over its shadow, so the shadow has to be painted first.
  cairo_set_source_surface(cr_, layer, 0, 0);
  cairo_paint(cr_);
  cairo_restore(cr_);
  cairo_surface_destroy(layer);
}

// The path carries the user transform already, so the flip is the whole matrix.
void CGBitmapContext::renderFill(const CGPath& devicePath, CGPathFillRule rule) {
  if (!pathFinite(devicePath)) return;
  CGColor color = gstate().fillColor;
  paintShape([&](cairo_t* cr) {
    setFlip(cr, height_);
    emitPath(cr, devicePath);
    cairo_set_fill_rule(cr, fillRule(rule));
    setColor(cr, color);
    cairo_fill(cr);
  });
}

void CGBitmapContext::renderStroke(const CGPath& devicePath) {
  if (!pathFinite(devicePath) || !userSpaceUsable()) return;
  const CGGState& st = gstate();
  // Written as a negated comparison so that a NaN width is turned away along with zero and
  // negative ones.
  if (!(st.lineWidth > 0) || !std::isfinite(st.lineWidth)) return;
  paintShape([&](cairo_t* cr) {
    setFlip(cr, height_);
    emitPath(cr, devicePath);
    // The pen is in user space: set the transform after the path, which stays where it is.
    cairo_matrix_t m = cairoMatrix(st.ctm, height_);
    // Cairo applies the matrix current at stroke time to line width and dashes alike. Under a
    // scale of (2, 1) a line of width 3 is 6 pixels thick where it runs vertically and 3 where it
    // runs horizontally.
    cairo_set_matrix(cr, &m);
    cairo_set_line_width(cr, st.lineWidth);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    cairo_set_line_join(cr, st.lineJoin == CGLineJoin::round   ? CAIRO_LINE_JOIN_ROUND
                            : st.lineJoin == CGLineJoin::bevel ? CAIRO_LINE_JOIN_BEVEL
                                                               : CAIRO_LINE_JOIN_MITER);
    // A mitre is at least as long as the line is wide, so limits under 1 are raised to 1.
    cairo_set_miter_limit(cr, std::max(1.0, st.miterLimit));
    // With no dash lengths the count is 0, which cairo takes as a solid line.
    cairo_set_dash(cr, st.lineDashLengths.data(), static_cast<int>(st.lineDashLengths.size()), st.lineDashPhase);
    setColor(cr, st.strokeColor);
    cairo_stroke(cr);
  });
}

void CGBitmapContext::renderClip(const CGPath& devicePath, CGPathFillRule rule) {
  // The clip lives in the cairo state that backendSave/backendRestore bracket. An empty (or
  // unusable) path clips everything away.
  setFlip(cr_, height_);
  if (pathFinite(devicePath)) emitPath(cr_, devicePath);
  else cairo_new_path(cr_);
  cairo_set_fill_rule(cr_, fillRule(rule));
  // Intersects with the clip already in force, so the area can only shrink until a restore.
  // Wrapping this in its own save and restore would undo it at once.
  cairo_clip(cr_);
}

void CGBitmapContext::renderLinearGradient(const CGGradient& gradient, CGPoint start, CGPoint end,
                                           CGGradientDrawingOptions options) {
  if (!userSpaceUsable() || !finite(start) || !finite(end)) return;
  CGFloat dx = end.x - start.x, dy = end.y - start.y, len = std::hypot(dx, dy);
  // Coinciding ends give no direction, and the unit vector below would divide by zero.
  if (len == 0) return;
  CGAffineTransform ctm = gstate().ctm;
  paintShape([&](cairo_t* cr) {
    cairo_matrix_t m = cairoMatrix(ctm, height_);
    cairo_set_matrix(cr, &m);
    cairo_pattern_t* pattern = cairo_pattern_create_linear(start.x, start.y, end.x, end.y);
    addStops(pattern, gradient);
    bool before = options.drawsBeforeStartLocation, after = options.drawsAfterEndLocation;
    // Cairo extends a pattern on both sides or on neither, so a request for one side pads both and
    // the clip below cuts the unwanted one away.
    cairo_pattern_set_extend(pattern, before || after ? CAIRO_EXTEND_PAD : CAIRO_EXTEND_NONE);
    if (before != after) {
      // Only one side extends: keep the half-plane on that side of the other end's normal.
      CGFloat ux = dx / len, uy = dy / len, nx = -uy, ny = ux;
      // Dividing by the scale turns a pixel extent into user units: for a length of 10 on a 100 by
      // 50 bitmap at scale 2 this is 4 * 160 / 2 = 320. The floor keeps a tiny scale from giving a
      // near-zero divisor.
      CGFloat big = 4 * (len + width_ + height_) / std::max(1e-9, ctm.lengthScale());
      // For a gradient from (0, 0) to (10, 0) that extends just before its start, the edge is x =
      // 10 and the clip reaches from there to x = 10 - big.
      CGPoint edge = before ? end : start;
      CGFloat dir = before ? -1 : 1;  // towards the side that is painted
      cairo_new_path(cr);
      cairo_move_to(cr, edge.x + nx * big, edge.y + ny * big);
      cairo_line_to(cr, edge.x - nx * big, edge.y - ny * big);
      cairo_line_to(cr, edge.x - nx * big + dir * ux * big, edge.y - ny * big + dir * uy * big);
      cairo_line_to(cr, edge.x + nx * big + dir * ux * big, edge.y + ny * big + dir * uy * big);
      cairo_close_path(cr);
      cairo_clip(cr);
    }
    cairo_set_source(cr, pattern);
    cairo_paint(cr);
    cairo_pattern_destroy(pattern);
  });
}

void CGBitmapContext::renderRadialGradient(const CGGradient& gradient, CGPoint startCenter, CGFloat startRadius,
                                           CGPoint endCenter, CGFloat endRadius, CGGradientDrawingOptions options) {
  if (!userSpaceUsable() || !finite(startCenter) || !finite(endCenter) || !std::isfinite(startRadius) ||
      !std::isfinite(endRadius))
    return;
  CGAffineTransform ctm = gstate().ctm;
  paintShape([&](cairo_t* cr) {
    cairo_matrix_t m = cairoMatrix(ctm, height_);
    cairo_set_matrix(cr, &m);
    cairo_pattern_t* pattern =
        cairo_pattern_create_radial(startCenter.x, startCenter.y, startRadius, endCenter.x, endCenter.y, endRadius);
    addStops(pattern, gradient);
    bool before = options.drawsBeforeStartLocation, after = options.drawsAfterEndLocation;
    cairo_pattern_set_extend(pattern, before || after ? CAIRO_EXTEND_PAD : CAIRO_EXTEND_NONE);
    // With both sides or neither extended the pattern's extend mode is enough, so just the
    // one-sided requests need a clip.
    if (before && !after) {
      // Nothing outside the end circle.
      cairo_new_path(cr);
      cairo_arc(cr, endCenter.x, endCenter.y, endRadius, 0, 2 * M_PI);
      cairo_clip(cr);
    } else if (after && !before && startRadius > 0) {
      // Nothing inside the start circle (exact when it lies within the end circle).
      cairo_new_path(cr);
      CGFloat big = 4 * (endRadius + width_ + height_) / std::max(1e-9, ctm.lengthScale());
      cairo_rectangle(cr, endCenter.x - big, endCenter.y - big, 2 * big, 2 * big);
      // Without a new subpath cairo_arc would join the rectangle's corner to the circle with a
      // line. The even-odd rule then makes the circle a hole in the rectangle.
      cairo_new_sub_path(cr);
      cairo_arc(cr, startCenter.x, startCenter.y, startRadius, 0, 2 * M_PI);
      cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
      cairo_clip(cr);
    }
    cairo_set_source(cr, pattern);
    cairo_paint(cr);
    cairo_pattern_destroy(pattern);
  });
}

void CGBitmapContext::renderImage(const CGImage& image, CGRect rect) {
  if (!userSpaceUsable() || !finite(rect.origin) || !std::isfinite(rect.size.width) || !std::isfinite(rect.size.height))
    return;
  // cairo only reads a source surface; the const_cast never leads to a write.
  cairo_surface_t* src = cairo_image_surface_create_for_data(const_cast<uint8_t*>(image.pixels().data()),
                                                             formatOf(image.layout()), image.width(), image.height(),
                                                             image.bytesPerRow());
  if (cairo_surface_status(src) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(src);
    return;
  }
  // cairo's good and best filters average source pixels when shrinking but keep edges nearly
  // sharp when enlarging; enlarging is bilinear here, as smooth interpolation means there.
  const CGAffineTransform& t = gstate().ctm;
  // The hypot is the length of a user-space unit after the transform, so this is device pixels per
  // image pixel. An image 100 pixels wide drawn 50 units wide at scale 2 gives 1, which counts as
  // enlarging.
  double sx = std::hypot(t.a, t.b) * rect.size.width / image.width();
  double sy = std::hypot(t.c, t.d) * rect.size.height / image.height();
  bool enlarging = sx >= 1 && sy >= 1;
  cairo_filter_t filter = CAIRO_FILTER_GOOD;
  switch (gstate().interpolationQuality) {
    case CGInterpolationQuality::none: filter = CAIRO_FILTER_NEAREST; break;
    case CGInterpolationQuality::low: filter = CAIRO_FILTER_BILINEAR; break;
    case CGInterpolationQuality::defaultQuality:
    case CGInterpolationQuality::medium: filter = enlarging ? CAIRO_FILTER_BILINEAR : CAIRO_FILTER_GOOD; break;
    case CGInterpolationQuality::high: filter = enlarging ? CAIRO_FILTER_BILINEAR : CAIRO_FILTER_BEST; break;
  }
  CGAffineTransform ctm = gstate().ctm;
  paintShape([&](cairo_t* cr) {
    cairo_matrix_t m = cairoMatrix(ctm, height_);
    cairo_set_matrix(cr, &m);
    // Row 0 of the image is its top: it lands at the rectangle's upper edge.
    cairo_translate(cr, rect.origin.x, rect.origin.y + rect.size.height);
    // For a 20-row image in a rectangle from y = 10 to 50 the factor is -2: row 0 starts at 50 and
    // the last row ends at 10.
    cairo_scale(cr, rect.size.width / image.width(), -rect.size.height / image.height());
    // Cairo ties a source to the matrix in force when it is set, so this must follow the translate
    // and scale. Filter and extend belong to that source and have to be set after it.
    cairo_set_source_surface(cr, src, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), filter);
    // Padding repeats the border pixels when the filter samples past the edge, so the image's rim
    // does not blend with transparency.
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    cairo_rectangle(cr, 0, 0, image.width(), image.height());
    cairo_fill(cr);
  });
  // The surface borrows the image's pixels and is captured by the callback, so it is released
  // after paintShape has returned.
  cairo_surface_destroy(src);
}

void CGBitmapContext::renderText(const std::string& text, CGPoint origin, const NSFont& font, CGColor color,
                                 CGSize box) {
  if (!userSpaceUsable() || !finite(origin)) return;
  CGAffineTransform ctm = gstate().ctm;
  paintShape([&](cairo_t* cr) {
    cairo_matrix_t m = cairoMatrix(ctm, height_);
    cairo_set_matrix(cr, &m);
    // The layout is laid out downwards from its top-left corner: turn the y axis over there.
    cairo_translate(cr, origin.x, origin.y + box.height);
    cairo_scale(cr, 1, -1);
    setColor(cr, color);
    // The layout is built inside the callback for the very context it is shown on, which is the
    // layer's when there is a shadow.
    PangoLayout* layout = detail::makeLayout(cr, text, font);
    cairo_move_to(cr, 0, 0);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
  });
}


// Keeps the clip along with the rest of the cairo state. Cairo puts a context into a lasting error
// state on a restore without a matching save, so the calls must balance.
void CGBitmapContext::backendSave() { cairo_save(cr_); }
void CGBitmapContext::backendRestore() { cairo_restore(cr_); }

}  // namespace graphics
