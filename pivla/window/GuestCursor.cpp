#include "pivla/window/GuestCursor.h"

#include <algorithm>
#include <cstdio>

#include "pivla/window/GuestView.h"
#include "pivla/window/PreviewWriter.h"
#include "platform/graphics/ImageIO.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Window.h"

namespace pivla {

namespace {

std::shared_ptr<ui::NSCursor> systemCursor(davoz::SystemCursor::Name name) {
  using N = davoz::SystemCursor::Name;
  switch (name) {
    case N::arrow: return ui::NSCursor::arrowCursor();
    case N::iBeam: return ui::NSCursor::IBeamCursor();
    case N::pointingHand: return ui::NSCursor::pointingHandCursor();
    case N::crosshair: return ui::NSCursor::crosshairCursor();
    case N::openHand: return ui::NSCursor::openHandCursor();
    case N::operationNotAllowed: return ui::NSCursor::arrowCursor();
  }
  return ui::NSCursor::arrowCursor();
}

}  // namespace

GuestCursor& GuestCursor::shared() {
  static GuestCursor* cursor = new GuestCursor();
  return *cursor;
}

std::optional<std::pair<uint32_t, uint32_t>> GuestCursor::pngSize(std::span<const uint8_t> png) {
  static constexpr uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // Signature, then the IHDR chunk: length 13, type, width and height (big-endian).
  if (png.size() < 24 || !std::equal(signature, signature + 8, png.begin())) return std::nullopt;
  auto be = [&](size_t at) {
    return uint32_t(png[at]) << 24 | uint32_t(png[at + 1]) << 16 | uint32_t(png[at + 2]) << 8 | png[at + 3];
  };
  if (be(8) != 13 || png[12] != 'I' || png[13] != 'H' || png[14] != 'D' || png[15] != 'R') return std::nullopt;
  return std::make_pair(be(16), be(20));
}

bool GuestCursor::acceptablePNG(std::span<const uint8_t> png) {
  if (png.size() > maxPNGBytes) return false;
  auto size = pngSize(png);
  return size && davoz::HostCursorGeometry::acceptsImage(size->first, size->second);
}

void GuestCursor::update(bool visible, std::optional<std::vector<uint8_t>> png, int64_t hotX, int64_t hotY,
                         std::optional<std::string> kind) {
  if (png || kind) {
    kind_ = kind;
    if (png) {
      std::shared_ptr<ui::NSImage> accepted;
      // The header first: a guest's picture is never decoded before its size is known.
      if (acceptablePNG(*png)) {
        graphics::ImageLimits limits;
        limits.maxDimension = int(davoz::HostCursorGeometry::maxPixels);
        limits.maxPixels = davoz::HostCursorGeometry::maxPixels * davoz::HostCursorGeometry::maxPixels;
        if (auto source = graphics::CGImageSource::createWithData(*png, limits)) {
          if (auto image = source->createImageAtIndex(0)) {
            accepted = std::make_shared<ui::NSImage>(
                image->width(), image->height(),
                std::vector<uint8_t>(image->pixels().begin(), image->pixels().end()), image->bytesPerRow());
          }
        }
      }
      if (accepted) {
        image_ = accepted;
        hotX_ = hotX;
        hotY_ = hotY;
        built_.reset();
      } else {
        std::fprintf(stderr, "[imleç] geçersiz imleç resmi (%zu B)\n", png->size());
      }
    }
  }
  if (policy.requested) {
    const bool was = policy.received;
    policy.received = image_ != nullptr || davoz::MacCursorShapes::forGuest(kind_, style).has_value();
    if (policy.received && !was) std::fprintf(stderr, "[imleç] host imleci etkin\n");
  } else {
    policy.received = false;
  }
  policy.guestVisible = visible;
  refresh();
  if (onChange) onChange();
}

void GuestCursor::setRequested(bool on) {
  if (on) {
    policy.requested = true;
  } else {
    policy.disconnected();
    image_.reset();
    built_.reset();
    kind_.reset();
  }
  refresh();
}

void GuestCursor::setCaptured(const std::shared_ptr<GuestView>& v, bool captured) {
  view = v;
  policy.captured = captured;
  refresh();
}

void GuestCursor::refresh() {
  const bool hide = policy.hidesSystemCursor();
  if (hide != systemHidden_) {
    if (hide) {
      ui::NSCursor::hide();
    } else {
      ui::NSCursor::unhide();
    }
    systemHidden_ = hide;
  }
  if (auto c = currentCursor()) c->set();
}

std::shared_ptr<ui::NSCursor> GuestCursor::currentCursor() {
  if (!policy.drawsGuestCursor()) return nullptr;
  if (!policy.guestVisible) {
    static auto blank = std::make_shared<ui::NSCursor>(ui::NSImage::filled(1, 1, ui::NSColor::clear()), CGPoint{});
    return blank;
  }
  if (auto shape = davoz::MacCursorShapes::forGuest(kind_, style)) {
    auto d = davoz::MacCursorShapes::descriptor(*shape, {CGSize{16, 16}, CGPoint{1, 1}});
    if (auto* sys = std::get_if<davoz::SystemCursor>(&d)) return systemCursor(sys->name);
    return ui::NSCursor::arrowCursor();
  }
  if (!image_) return nullptr;
  double scale = 1;
  if (auto v = view.lock()) {
    double backing = 2;
    if (auto w = v->window()) {
      backing = w->backingScaleFactor();
    } else if (auto s = ui::NSScreen::mainScreen()) {
      backing = s->backingScaleFactor;
    }
    if (v->fit.scale > 0 && backing > 0) scale = std::clamp(v->fit.scale / backing, 0.5, 4.0);
  }
  if (scale != builtScale_) {
    built_.reset();
    builtScale_ = scale;
  }
  if (!built_) {
    auto layout = davoz::HostCursorGeometry::layout(image_->pixelsWide(), image_->pixelsHigh(), hotX_, hotY_, scale);
    auto image = std::make_shared<ui::NSImage>(*image_);
    image->setSize(layout.size);
    built_ = std::make_shared<ui::NSCursor>(image, layout.hotSpot);
  }
  return built_;
}

namespace {

std::string shapeName(davoz::MacCursorShape shape) {
  using S = davoz::MacCursorShape;
  switch (shape) {
    case S::arrow: return "arrow";
    case S::iBeam: return "iBeam";
    case S::pointingHand: return "pointingHand";
    case S::crosshair: return "crosshair";
    case S::openHand: return "openHand";
    case S::operationNotAllowed: return "operationNotAllowed";
    case S::resizeLeftRight: return "resizeLeftRight";
    case S::resizeUpDown: return "resizeUpDown";
    case S::resizeDiagonalNWSE: return "resizeDiagonalNWSE";
    case S::resizeDiagonalNESW: return "resizeDiagonalNESW";
    case S::helpArrow: return "helpArrow";
    case S::upArrow: return "upArrow";
  }
  return "-";
}

std::string points(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

}  // namespace

std::string GuestCursor::debugDescription(const std::optional<std::string>& savingTo) {
  const auto shape = davoz::MacCursorShapes::forGuest(kind_, style);
  std::string line = "[imleç] tür=" + kind_.value_or("-") + " mac=" + (shape ? shapeName(*shape) : "-") +
                     " stil=" + (style == davoz::HostCursorStyle::windows ? "windows" : "mac");
  line += std::string(" png=") + (image_ ? "true" : "false");
  // Animated guest cursors are not played: a cursor has one picture.
  line += " kare=- zamanlayıcı=kapalı ilerleme=0";
  auto cursor = currentCursor();
  std::shared_ptr<ui::NSImage> picture = cursor ? cursor->image() : nullptr;
  if (!cursor) {
    line += " gösterilen=yok";
  } else if (!policy.guestVisible) {
    line += " gösterilen=boş";
  } else {
    const CGSize size = picture ? picture->size() : CGSize{};
    line += " gösterilen=" + points(size.width) + "x" + points(size.height) + "@" + points(cursor->hotSpot().x) + "," +
            points(cursor->hotSpot().y);
  }
  if (savingTo) {
    bool ok = false;
    if (picture && picture->pixelsWide() > 0 && picture->pixelsHigh() > 0) {
      auto image = graphics::CGImage::create(picture->pixelsWide(), picture->pixelsHigh(), picture->bytesPerRow(),
                                             graphics::PixelLayout::premultipliedBGRA, picture->bytes());
      auto png = image ? encodePNG(*image) : std::nullopt;
      ok = png && writeFileReplacing(*savingTo, *png);
    }
    line += ok ? " → " + *savingTo : std::string(" (yazılamadı)");
  }
  return line;
}

}  // namespace pivla
