/*
 * Draws a named vector drawing into a black template bitmap, and recolours such templates for
 * display. systemSymbolImage paints the steps into a premultiplied 32-bit picture and wraps a copy
 * of its bytes as an NSImage sized in points. tintedImage reads only a template's alpha and builds
 * a new image from it in the wanted colour. toQPixmap puts templates through tintedImage, then
 * gives Qt the pixels with their density. No picture is kept here between calls.
 */
#include "platform/ui/SymbolImage.h"

#include <QImage>
#include <QPainter>
#include <QPen>
#include <QPixmap>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/ui/Backing.h"
#include "platform/ui/Screen.h"
#include "platform/ui/SymbolDrawings.h"

namespace ui {

namespace {

// Pen widths on the 24-unit grid, light to heavy.
double penWidth(NSSymbolWeight weight) {
  // No default case, so a compiler can warn of a weight left out; a number cast to the type that
  // matches none gets the regular width below.
  switch (weight) {
    case NSSymbolWeight::ultraLight: return 0.9;
    case NSSymbolWeight::thin: return 1.2;
    case NSSymbolWeight::light: return 1.5;
    case NSSymbolWeight::regular: return 1.9;
    case NSSymbolWeight::medium: return 2.2;
    case NSSymbolWeight::semibold: return 2.5;
    case NSSymbolWeight::bold: return 2.9;
    case NSSymbolWeight::heavy: return 3.3;
    case NSSymbolWeight::black: return 3.7;
  }
  return 1.9;
}

// A symbol sits in a square a fifth larger than its point size, as it would in a line of text.
constexpr double kSidePerPoint = 1.2;
// Beyond this a caller's size is a mistake, not a picture anyone can see.
constexpr int kMaxSidePixels = 2048;

}  // namespace

std::shared_ptr<NSImage> systemSymbolImage(const std::string& name, const std::string& accessibilityDescription,
                                           NSImageSymbolConfiguration configuration, double scale) {
  const symbols::Drawing* drawing = symbols::drawing(name);
  if (!drawing) return nullptr;
  // A negated test, so that NaN is caught as well as zero and negatives.
  if (!(scale > 0) || !std::isfinite(scale)) {
    auto screen = NSScreen::mainScreen();
    scale = screen && screen->backingScaleFactor > 0 ? screen->backingScaleFactor : 1;
  }
  double pointSize = configuration.pointSize;
  if (!(pointSize > 0) || !std::isfinite(pointSize)) pointSize = NSImageSymbolConfiguration{}.pointSize;
  // Clamped before the conversion, so a huge size cannot overflow int and a tiny one still gets a
  // pixel. At 13 points and scale 2: 13 × 1.2 × 2 = 31.2, so 31 pixels.
  const int side = int(std::lround(std::clamp(pointSize * kSidePerPoint * scale, 1.0, double(kMaxSidePixels))));

  QImage picture(side, side, QImage::Format_ARGB32_Premultiplied);
  picture.fill(Qt::transparent);
  {
    // The block ends the painter before the picture's bytes are read.
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(side / 24.0, side / 24.0);
    QPen pen(Qt::black, penWidth(configuration.weight), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    QPen dashed = pen;
    // Dash lengths count in pen widths. Round caps would add half a width to both ends of a dash
    // and leave only 0.2 of the 1.2 gap.
    dashed.setCapStyle(Qt::FlatCap);
    dashed.setDashPattern({1.6, 1.2});
    for (const auto& step : *drawing) {
      painter.setCompositionMode(step.clear ? QPainter::CompositionMode_Clear : QPainter::CompositionMode_SourceOver);
      if (step.kind == symbols::Step::Kind::fill)
        painter.fillPath(step.path, Qt::black);
      else
        painter.strokePath(step.path, step.dashed ? dashed : pen);
    }
  }
  std::vector<uint8_t> bytes(size_t(picture.bytesPerLine()) * size_t(side));
  std::memcpy(bytes.data(), picture.constBits(), bytes.size());
  auto image = std::make_shared<NSImage>(side, side, std::move(bytes), int(picture.bytesPerLine()));
  // Taken from the rounded side, so pixels per point stay at the scale: 31 / 2 = 15.5 points.
  image->setSize(CGSize{side / scale, side / scale});
  image->isTemplate = true;
  image->accessibilityDescription = accessibilityDescription;
  return image;
}

const std::vector<std::string>& systemSymbolNames() { return symbols::names(); }

std::shared_ptr<NSImage> tintedImage(const std::shared_ptr<NSImage>& image, NSColor color) {
  if (!image || !image->isTemplate) return image;
  auto c = [](double v) { return std::clamp(v, 0.0, 1.0); };
  const double alpha = c(color.alpha);
  const double bgr[3] = {c(color.blue), c(color.green), c(color.red)};
  const int w = image->pixelsWide(), h = image->pixelsHigh(), stride = image->bytesPerRow();
  std::vector<uint8_t> out(size_t(w) * 4 * size_t(h));
  const auto& in = image->bytes();
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t from = size_t(y) * size_t(stride) + size_t(x) * 4;
      const size_t to = (size_t(y) * size_t(w) + size_t(x)) * 4;
      // The template's coverage times the colour's alpha; channels premultiplied by it.
      const double a = in[from + 3] / 255.0 * alpha;
      // Coverage 128 under pure red of alpha 0.5: a is about 0.251, so red and alpha both come out
      // as 64.
      for (int k = 0; k < 3; ++k) out[to + size_t(k)] = uint8_t(std::lround(bgr[k] * a * 255));
      out[to + 3] = uint8_t(std::lround(a * 255));
    }
  }
  auto tinted = std::make_shared<NSImage>(w, h, std::move(out));
  tinted->setSize(image->size());
  tinted->accessibilityDescription = image->accessibilityDescription;
  return tinted;
}

QPixmap toQPixmap(const NSImage& image, const QColor& templateColor) {
  std::shared_ptr<NSImage> shown;
  const NSImage* source = &image;
  if (image.isTemplate) {
    float r, g, b, a;
    templateColor.getRgbF(&r, &g, &b, &a);
    // tintedImage takes a shared image; a copy is cheap at icon sizes.
    shown = tintedImage(std::make_shared<NSImage>(image), NSColor{r, g, b, a});
    source = shown.get();
  }
  // copy() gives the pixmap pixels of its own, as a tinted source is released when this function
  // returns.
  QPixmap pixmap = QPixmap::fromImage(toQImage(*source).copy());
  // Pixels per point, so Qt shows a 2× picture at its size in points.
  if (source->size().width > 0 && source->pixelsWide() > 0)
    pixmap.setDevicePixelRatio(source->pixelsWide() / source->size().width);
  return pixmap;
}

}  // namespace ui
