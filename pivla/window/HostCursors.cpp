/*
 * Turns cursor descriptions from the input rules into host cursors. A shape first becomes a
 * descriptor, sized from the metrics of the system arrow, and the descriptor's variant then
 * selects a system cursor, an edge resize cursor, the help arrow drawing or a bitmap conversion.
 * The shape overload keeps the help and up arrows in function statics, while the descriptor
 * overload keeps nothing and builds drawn cursors on each call.
 */
#include "pivla/window/HostCursors.h"

#include <cmath>

#include "platform/graphics/CGBitmapContext.h"
#include "platform/graphics/CGColor.h"
#include "platform/graphics/NSFont.h"

namespace pivla::HostCursors {

namespace {

// The pixels are copied out, so the image doesn't depend on the context. The row stride goes along
// because rows may be padded, and setSize gives the exact size in points, which can be a fraction
// smaller than the whole-pixel bitmap.
std::shared_ptr<ui::NSImage> imageOf(graphics::CGBitmapContext& cx, CGSize size) {
  auto picture = cx.makeImage();
  auto image = std::make_shared<ui::NSImage>(picture->width(), picture->height(),
                                             std::vector<uint8_t>(picture->pixels().begin(), picture->pixels().end()),
                                             picture->bytesPerRow());
  image->setSize(size);
  return image;
}

// The fallback metrics serve when the arrow cursor has no image, so a descriptor can be laid out
// in either case.
davoz::ArrowMetrics systemArrow() {
  auto arrow = ui::NSCursor::arrowCursor();
  if (auto image = arrow->image()) return {image->size(), arrow->hotSpot()};
  return {CGSize{12, 18}, CGPoint{1, 1}};
}

std::shared_ptr<ui::NSCursor> systemCursor(davoz::SystemCursor::Name name) {
  using N = davoz::SystemCursor::Name;
  switch (name) {
    case N::arrow: return ui::NSCursor::arrowCursor();
    case N::iBeam: return ui::NSCursor::IBeamCursor();
    case N::pointingHand: return ui::NSCursor::pointingHandCursor();
    case N::crosshair: return ui::NSCursor::crosshairCursor();
    case N::openHand: return ui::NSCursor::openHandCursor();
    case N::operationNotAllowed: return ui::NSCursor::operationNotAllowedCursor();
  }
  // Reached only by a value outside the named enumerators. With no default in the switch, a
  // compiler can warn when a new name has no case.
  return ui::NSCursor::arrowCursor();
}

// The system arrow with a blue disc holding a white "?" below and right of its tip.
std::shared_ptr<ui::NSCursor> drawHelpArrow(const davoz::HelpArrowCursor& help) {
  auto arrow = ui::NSCursor::arrowCursor();
  auto arrowImage = arrow->image();
  // Rounded up so that a fractional size isn't clipped, and at least 1 so that the context has an
  // area: a width of 20.5 gives 21 pixels.
  const int w = std::max(1, int(std::ceil(help.size.width))), h = std::max(1, int(std::ceil(help.size.height)));
  auto cx = graphics::CGBitmapContext::create(w, h, graphics::PixelLayout::premultipliedBGRA);
  // Without a context the plain arrow is returned, so callers get a usable cursor.
  if (!cx) return arrow;
  // The layout is given from the top-left corner; the context's y grows upwards from the bottom.
  auto flipped = [&](CGRect r) { return CGRect(r.origin.x, h - r.origin.y - r.height(), r.width(), r.height()); };
  // The arrow goes in first because the disc must lie over it. Without arrow pixels the disc is
  // still drawn alone.
  if (arrowImage && arrowImage->pixelsWide() > 0) {
    auto picture = graphics::CGImage::create(arrowImage->pixelsWide(), arrowImage->pixelsHigh(),
                                             arrowImage->bytesPerRow(), graphics::PixelLayout::premultipliedBGRA,
                                             arrowImage->bytes());
    if (picture)
      cx->drawImage(*picture, flipped(CGRect(0, 0, arrowImage->size().width, arrowImage->size().height)));
  }
  const CGRect disc = flipped(help.disc);
  cx->setStrokeColor(graphics::CGColor::white(1));
  cx->setLineWidth(1.5);
  // The outline is stroked before the fill. Half of its 1.5 width falls inside the edge and is
  // covered by the blue, which leaves a white ring 0.75 wide around the disc.
  cx->strokeEllipse(disc);
  cx->setFillColor(graphics::resolve(graphics::SystemColor::systemBlue, graphics::Appearance::aqua));
  cx->fillEllipse(disc);
  const auto font = graphics::NSFont::systemFont(10, graphics::NSFont::Weight::bold);
  const CGSize text = graphics::textSize("?", font);
  // The text box is centred in the layout's top-left coordinates and flipped once, as a whole.
  // With a height of 24, a box at y 10 that is 8 high flips to y 6.
  const CGPoint centre{help.disc.midX(), help.disc.midY()};
  const CGRect box(centre.x - text.width / 2, centre.y - text.height / 2, text.width, text.height);
  cx->drawText("?", flipped(box).origin, font, graphics::CGColor::white(1));
  return std::make_shared<ui::NSCursor>(imageOf(*cx, help.size), help.hotSpot);
}

std::shared_ptr<ui::NSCursor> bitmapCursor(const davoz::BitmapCursor& bitmap) {
  // RGBA rows to the image's premultiplied BGRA.
  std::vector<uint8_t> bgra(bitmap.rgba.size());
  // Testing i + 3 keeps the reads inside the buffer and copes with an empty one; bytes after the
  // last whole pixel stay 0. The division truncates: a red of 200 at alpha 128 becomes 25600 / 255
  // = 100.
  for (size_t i = 0; i + 3 < bitmap.rgba.size(); i += 4) {
    const unsigned a = bitmap.rgba[i + 3];
    bgra[i] = uint8_t(bitmap.rgba[i + 2] * a / 255);
    bgra[i + 1] = uint8_t(bitmap.rgba[i + 1] * a / 255);
    bgra[i + 2] = uint8_t(bitmap.rgba[i] * a / 255);
    bgra[i + 3] = uint8_t(a);
  }
  auto image = std::make_shared<ui::NSImage>(bitmap.width, bitmap.height, std::move(bgra));
  return std::make_shared<ui::NSCursor>(image, bitmap.hotSpot);
}

ui::NSCursorFrameResizePosition position(davoz::FrameResizeCursor::Position p) {
  using P = ui::NSCursorFrameResizePosition;
  switch (p) {
    case davoz::FrameResizeCursor::bottom: return P::bottom;
    case davoz::FrameResizeCursor::bottomLeft: return P::bottomLeft;
    case davoz::FrameResizeCursor::right: return P::right;
    case davoz::FrameResizeCursor::bottomRight: return P::bottomRight;
  }
  return P::right;
}

}  // namespace

std::shared_ptr<ui::NSCursor> cursor(const davoz::CursorDescriptor& descriptor) {
  if (auto* sys = std::get_if<davoz::SystemCursor>(&descriptor)) return systemCursor(sys->name);
  if (auto* resize = std::get_if<davoz::FrameResizeCursor>(&descriptor))
    return ui::NSCursor::frameResizeCursorFromPosition(position(resize->position),
                                                       ui::NSCursorFrameResizeDirections::all);
  if (auto* help = std::get_if<davoz::HelpArrowCursor>(&descriptor)) return drawHelpArrow(*help);
  // The last alternative is taken without a test, so an alternative added to the variant needs its
  // own branch above, or std::get throws here.
  return bitmapCursor(std::get<davoz::BitmapCursor>(descriptor));
}

std::shared_ptr<ui::NSCursor> cursor(davoz::MacCursorShape shape) {
  using S = davoz::MacCursorShape;
  if (shape == S::helpArrow) {
    // The initialiser calls the descriptor overload, not this one, so the static isn't entered
    // again while it is being made. The arrow is measured on this first call only.
    static const auto help = cursor(davoz::MacCursorShapes::descriptor(S::helpArrow, systemArrow()));
    return help;
  }
  if (shape == S::upArrow) {
    static const auto up = cursor(davoz::MacCursorShapes::descriptor(S::upArrow, systemArrow()));
    return up;
  }
  return cursor(davoz::MacCursorShapes::descriptor(shape, systemArrow()));
}

}  // namespace pivla::HostCursors
