/*
 * Lays the icon out as paths in a fixed 1024-unit square and rasterises them through a bitmap
 * context. `make` turns points and scale into whole pixels, `render` draws them, and `imageFrom`
 * copies the bytes into a window-system image; `statusTemplate` takes a similar route with its own
 * 18-point drawing. When no bitmap context can be created, the result is null. Nothing is cached
 * here, so a repeated call draws again.
 */
#include "VMBrand/AppIcon.h"

#include <cmath>

#include "platform/graphics/CGBitmapContext.h"

namespace vmbrand::AppIcon {

using graphics::CGColor;
using graphics::CGPath;

// With exponent 0.4 the diagonal point (t = 45°) lies 412 · 0.7071^0.4 ≈ 359 units from the centre
// on each axis, where a circle would reach only 291; that fullness makes the tile's shape.
graphics::CGPath superellipsePath(int points, CGPoint center, double radius, double exponent) {
  CGPath path;
  for (int i = 0; i < points; ++i) {
    double t = 2 * M_PI * i / points;
    double c = std::cos(t), s = std::sin(t);
    // The sign is applied apart from the power, since `pow` of a negative base with a fractional
    // exponent is NaN.
    double x = center.x + radius * (c < 0 ? -1 : c > 0 ? 1 : 0) * std::pow(std::fabs(c), exponent);
    double y = center.y + radius * (s < 0 ? -1 : s > 0 ? 1 : 0) * std::pow(std::fabs(s), exponent);
    if (i == 0)
      path.move(CGPoint{x, y});
    else
      path.addLine(CGPoint{x, y});
  }
  // The loop stops one step short of the full turn; closing adds the last edge.
  path.closeSubpath();
  return path;
}

namespace {
constexpr double kExponent = 2.0 / 5.0;

void fillRounded(graphics::CGContext& cg, CGRect rect, double radius, CGColor color) {
  CGPath p;
  p.addRoundedRect(rect, radius, radius);
  cg.setFillColor(color);
  cg.beginPath();
  cg.addPath(p);
  cg.fillPath();
}
}  // namespace

void draw(graphics::CGContext& cg, double size) {
  cg.saveGState();
  cg.scaleBy(size / 1024, size / 1024);
  const CGPath body = superellipsePath(360, CGPoint{512, 512}, 412, kExponent);

  // Eight faint, growing copies below the body stack into a soft drop shadow.
  cg.setFillColor(CGColor::black(0.03));
  // The copies sit 12 units lower than the body, with radii from 400 to 428, so the widest reaches
  // down to y = 72 while the body ends at 100. Where all eight overlap, the black adds up to 1 -
  // 0.97^8, about 22 %.
  for (int k = 0; k < 8; ++k) {
    cg.beginPath();
    cg.addPath(superellipsePath(360, CGPoint{512, 500}, 400 + 4 * k, kExponent));
    cg.fillPath();
  }

  // This inner state holds the clips, so the gradient, rim and windows stay within the tile while
  // the shadow above lies outside it.
  cg.saveGState();
  cg.beginPath();
  cg.addPath(body);
  cg.clip();
  if (auto gradient = graphics::CGGradient::create({CGColor::rgb8(0x4F, 0x8D, 0xFF), CGColor::rgb8(0x1F, 0x55, 0xD6)}))
    cg.drawLinearGradient(*gradient, CGPoint{512, 924}, CGPoint{512, 100}, {true, true});
  // Only the inner half of the rim shows inside the clip.
  cg.setStrokeColor(CGColor::white(1, 0.1));
  cg.setLineWidth(8);
  cg.beginPath();
  cg.addPath(body);
  cg.strokePath();

  fillRounded(cg, CGRect(214, 398, 470, 390), 56, CGColor::white(1, 0.5));
  const CGRect front(340, 236, 470, 390);
  fillRounded(cg, front, 56, CGColor::white(1));
  CGPath frontPath;
  frontPath.addRoundedRect(front, 56, 56);
  cg.beginPath();
  cg.addPath(frontPath);
  // This second clip narrows the first, so the plain rectangle below, from y = 526 to 626, takes
  // the window's rounded top corners.
  cg.clip();
  cg.setFillColor(CGColor::rgb8(0xD2, 0xDD, 0xF7));
  cg.fillRect(CGRect(front.minX(), front.maxY() - 100, front.width(), 100));
  // The first restore drops both clips, the second the 1024-unit scale.
  cg.restoreGState();
  cg.restoreGState();
}

std::shared_ptr<const graphics::CGImage> render(int pixels) {
  auto bitmap = graphics::CGBitmapContext::create(pixels, pixels, graphics::PixelLayout::premultipliedBGRA);
  if (!bitmap) return nullptr;
  draw(*bitmap, pixels);
  return bitmap->makeImage();
}

std::shared_ptr<ui::NSImage> imageFrom(const graphics::CGImage& image, double scale) {
  auto pixels = image.pixels();
  std::vector<uint8_t> bytes(pixels.begin(), pixels.end());
  if (image.layout() == graphics::PixelLayout::bgrx)
    for (size_t i = 3; i < bytes.size(); i += 4) bytes[i] = 255;
  auto out = std::make_shared<ui::NSImage>(image.width(), image.height(), std::move(bytes), image.bytesPerRow());
  out->setSize(CGSize{image.width() / scale, image.height() / scale});
  return out;
}

std::shared_ptr<ui::NSImage> make(double size, double scale) {
  int pixels = std::max(1, int(std::lround(size * scale)));
  auto image = render(pixels);
  if (!image) return nullptr;
  auto out = imageFrom(*image, scale);
  // Rounding to whole pixels can shift the size: 15 points at scale 1.5 give 23 pixels, or 15.33
  // points, so the requested size is set again.
  out->setSize(CGSize{size, size});
  return out;
}

void drawStatusTemplate(graphics::CGContext& cg) {
  // The shapes are laid out in a flipped 18-point square (y down).
  cg.saveGState();
  cg.translateBy(0, 18);
  cg.scaleBy(1, -1);
  cg.setFillColor(CGColor::black());
  cg.beginPath();
  // The part of the back window that the front window leaves visible: an L shape.
  cg.move(CGPoint{3.5, 2.5});
  cg.addArcToPoint(CGPoint{12, 2.5}, CGPoint{12, 5.5}, 2);
  cg.addLine(CGPoint{12, 5.5});
  cg.addLine(CGPoint{8, 5.5});
  // This concave corner shares its centre (8, 9) with the front window's corner: radius 3.5
  // against 2 keeps an even 1.5-point gap between the two shapes.
  cg.addArcToPoint(CGPoint{4.5, 5.5}, CGPoint{4.5, 11}, 3.5);
  cg.addLine(CGPoint{4.5, 11});
  cg.addArcToPoint(CGPoint{1.5, 11}, CGPoint{1.5, 2.5}, 2);
  cg.addArcToPoint(CGPoint{1.5, 2.5}, CGPoint{12, 2.5}, 2);
  cg.closePath();
  CGPath front;
  front.addRoundedRect(CGRect(6, 7, 10.5, 8.5), 2, 2);
  cg.addPath(front);
  cg.fillPath();
  cg.restoreGState();
}

std::shared_ptr<ui::NSImage> statusTemplate(double scale) {
  int pixels = std::max(1, int(std::lround(18 * scale)));
  auto bitmap = graphics::CGBitmapContext::create(pixels, pixels, graphics::PixelLayout::premultipliedBGRA);
  if (!bitmap) return nullptr;
  bitmap->scaleBy(scale, scale);
  drawStatusTemplate(*bitmap);
  auto out = imageFrom(*bitmap->makeImage(), scale);
  out->isTemplate = true;
  return out;
}

}  // namespace vmbrand::AppIcon
