/*
 * Turns what the guest reports about its mouse pointer into what the host displays. A kind name is
 * mapped to a host shape, and the shape to a descriptor: a system cursor, a frame resize cursor,
 * an arrow with a help disc, or a bitmap. A kind without a host shape leaves the guest's own image
 * in use, and for that image the rest of the code checks sizes, scales to points, times animation
 * frames and decodes them. The one shared object is the up arrow, which is drawn on first use and
 * not changed afterwards.
 */
#include "vmm/input/GuestCursorRules.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "vmm/agent/Clipboard.h"

namespace davoz {

std::optional<HostCursorStyle> HostCursorStyles::fromRawValue(std::string_view raw) {
  if (raw == "mac") return HostCursorStyle::mac;
  if (raw == "windows") return HostCursorStyle::windows;
  return std::nullopt;
}

std::optional<GuestCursorKind> GuestCursorKinds::fromRawValue(std::string_view raw) {
  // The index is cast straight to the enum, so rawValues must stay in the order of the
  // enumerators.
  for (size_t i = 0; i < rawValues.size(); ++i)
    if (rawValues[i] == raw) return static_cast<GuestCursorKind>(i);
  return std::nullopt;
}

std::optional<MacCursorShape> MacCursorShapes::forGuest(const std::optional<std::string>& kind,
                                                        HostCursorStyle style) {
  // An empty result means that the guest's image is shown. The windows style asks for that
  // whatever the kind, and an unknown kind name ends the same way.
  if (style == HostCursorStyle::windows || !kind) return std::nullopt;
  auto k = GuestCursorKinds::fromRawValue(*kind);
  if (!k) return std::nullopt;
  using K = GuestCursorKind;
  using S = MacCursorShape;
  switch (*k) {
    case K::arrow: return S::arrow;
    case K::ibeam: return S::iBeam;
    case K::cross: return S::crosshair;
    case K::uparrow: return S::upArrow;
    case K::sizenwse: return S::resizeDiagonalNWSE;
    case K::sizenesw: return S::resizeDiagonalNESW;
    case K::sizewe: return S::resizeLeftRight;
    case K::sizens: return S::resizeUpDown;
    case K::sizeall: return S::openHand;
    case K::no: return S::operationNotAllowed;
    case K::hand: return S::pointingHand;
    case K::help: return S::helpArrow;
    // Busy and special kinds have no host equivalent: the guest's image is shown.
    case K::wait:
    case K::appstarting:
    case K::pin:
    case K::person: return std::nullopt;
  }
  // The switch has no default, so a compiler can warn about a kind added without a case. This
  // return covers values outside the enumerators.
  return std::nullopt;
}

namespace {

struct Vec {
  double x, y;
};

// Even-odd rule: counts the edges crossed by a ray from p towards larger x. For the up arrow, (6,
// 10.5) crosses the stem's right side at 7.5 but not its left side at 4.5, so one crossing means
// inside.
bool insidePolygon(const std::vector<Vec>& poly, Vec p) {
  bool inside = false;
  for (size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
    const Vec a = poly[i], b = poly[j];
    // Comparing with > at both ends counts a shared corner once and skips horizontal edges, so the
    // division by b.y - a.y can't be by zero.
    if ((a.y > p.y) != (b.y > p.y) && p.x < (b.x - a.x) * (p.y - a.y) / (b.y - a.y) + a.x)
      inside = !inside;
  }
  return inside;
}

double distanceToSegment(Vec p, Vec a, Vec b) {
  double dx = b.x - a.x, dy = b.y - a.y;
  double len2 = dx * dx + dy * dy;
  // t is where p projects onto the segment. Clamping to 0..1 measures from the nearer end beyond
  // the segment, which is what rounds the joins. A zero-length segment is treated as the point a.
  double t = len2 > 0 ? std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / len2, 0.0, 1.0) : 0;
  double ex = a.x + t * dx - p.x, ey = a.y + t * dy - p.y;
  return std::sqrt(ex * ex + ey * ey);
}

// Stroked white with a line width of 2 and round joins, then filled black, sampled at pixel
// centres without anti-aliasing.
BitmapCursor rasteriseUpArrow() {
  // The last point joins back to the first. With one pixel of stroke around it the outline spans x
  // 0 to 12 and y 0.5 to 19.5, which just fits the 12 by 20 bitmap; a larger outline would be cut
  // off.
  const std::vector<Vec> poly{{6, 1.5}, {11, 7.5}, {7.5, 7.5}, {7.5, 18.5},
                              {4.5, 18.5}, {4.5, 7.5}, {1, 7.5}};
  constexpr int w = 12, h = 20;
  BitmapCursor c;
  c.width = w;
  c.height = h;
  c.hotSpot = {6, 1};
  // Zero filled, so pixels skipped below stay fully transparent.
  c.rgba.assign(size_t(w) * h * 4, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      Vec p{x + 0.5, y + 0.5};
      uint8_t value;
      if (insidePolygon(poly, p)) {
        value = 0;
      } else {
        double d = 1e9;
        for (size_t i = 0; i < poly.size(); ++i)
          d = std::min(d, distanceToSegment(p, poly[i], poly[(i + 1) % poly.size()]));
        // Half the line width of 2. The inner half of the stroke isn't seen, because inside pixels
        // were already made black. Beside the stem, centre x = 8.5 is exactly 1.0 from the edge at
        // 7.5 and turns white, while 9.5 stays transparent.
        if (d > 1.0) continue;  // outside the stroke: transparent
        value = 255;
      }
      uint8_t* px = &c.rgba[(size_t(y) * w + x) * 4];
      px[0] = px[1] = px[2] = value;
      px[3] = 255;
    }
  }
  return c;
}

}  // namespace

const BitmapCursor& MacCursorShapes::upArrow() {
  static const BitmapCursor cursor = rasteriseUpArrow();  // made once, thread-safely
  return cursor;
}

CursorDescriptor MacCursorShapes::descriptor(MacCursorShape shape,
                                             const ArrowMetrics& systemArrow) {
  using S = MacCursorShape;
  using N = SystemCursor::Name;
  switch (shape) {
    case S::arrow: return SystemCursor{N::arrow};
    case S::iBeam: return SystemCursor{N::iBeam};
    case S::pointingHand: return SystemCursor{N::pointingHand};
    case S::crosshair: return SystemCursor{N::crosshair};
    case S::openHand: return SystemCursor{N::openHand};
    case S::operationNotAllowed: return SystemCursor{N::operationNotAllowed};
    // A resize cursor is named by one edge or corner of a frame, so the right edge stands for both
    // horizontal directions and the bottom right corner for the whole NW-SE diagonal.
    case S::resizeLeftRight: return FrameResizeCursor{FrameResizeCursor::right};
    case S::resizeUpDown: return FrameResizeCursor{FrameResizeCursor::bottom};
    case S::resizeDiagonalNWSE: return FrameResizeCursor{FrameResizeCursor::bottomRight};
    case S::resizeDiagonalNESW: return FrameResizeCursor{FrameResizeCursor::bottomLeft};
    case S::helpArrow: {
      constexpr double diameter = 13;
      double w = systemArrow.size.width, h = systemArrow.size.height;
      HelpArrowCursor c;
      // Grows the box until the disc fits with one point to spare. A 10 by 20 arrow puts the disc
      // at (4.5, 10) and gives 18.5 by 24. The extra room is away from the origin, so the arrow's
      // own hot spot still holds.
      c.size = {std::max(w, 0.45 * w + diameter + 1), std::max(h, 0.5 * h + diameter + 1)};
      c.disc = CGRect(0.45 * w, 0.5 * h, diameter, diameter);
      c.hotSpot = systemArrow.hotSpot;
      return c;
    }
    case S::upArrow: return upArrow();
  }
  return SystemCursor{N::arrow};
}

std::optional<BitmapCursor> BitmapCursor::make(int64_t width, int64_t height, CGPoint hotSpot,
                                               const uint8_t* rgba, size_t bytes) {
  // The range check must come first: it rejects negative sizes before they are cast to size_t and
  // bounds the product below. The byte count must then match exactly, so 32 by 32 needs 4096
  // bytes.
  if (!HostCursorGeometry::acceptsImage(width, height)) return std::nullopt;
  if (!rgba || bytes != size_t(width) * size_t(height) * 4) return std::nullopt;
  BitmapCursor c;
  c.width = static_cast<int32_t>(width);
  c.height = static_cast<int32_t>(height);
  c.hotSpot = hotSpot;
  c.rgba.assign(rgba, rgba + bytes);
  return c;
}

bool HostCursorGeometry::acceptsImage(int64_t pixelW, int64_t pixelH) {
  return pixelW >= 1 && pixelW <= maxPixels && pixelH >= 1 && pixelH <= maxPixels;
}

double HostCursorGeometry::pointsPerGuestPixel(double fitScale, double backing) {
  // Written as !(x > 0) so that NaN is caught along with zero and negatives.
  if (!(fitScale > 0) || !(backing > 0)) return 1;
  return std::clamp(fitScale / backing, 0.5, 4.0);
}

CursorLayout HostCursorGeometry::layout(int64_t pixelW, int64_t pixelH, int64_t hotX,
                                        int64_t hotY, double s) {
  // A size of at least 1 keeps the upper bound w - 1 from going below 0, which std::clamp needs. A
  // 32 pixel wide image with hot spot x 40 and s = 0.5 gives width 16 and hot spot 31 * 0.5 =
  // 15.5.
  int64_t w = pixelW < 2 ? 1 : pixelW;
  int64_t h = pixelH < 2 ? 1 : pixelH;
  hotX = std::clamp<int64_t>(hotX, 0, w - 1);
  hotY = std::clamp<int64_t>(hotY, 0, h - 1);
  return {{double(w) * s, double(h) * s}, {double(hotX) * s, double(hotY) * s}};
}

std::optional<CursorAnimation> CursorAnimation::make(int64_t frameCount,
                                                     std::optional<int64_t> frameMs) {
  if (frameCount < 2) return std::nullopt;
  CursorAnimation a;
  a.frameCount = std::min(frameCount, maxFrames);
  // A missing or non-positive duration takes the default; others are clamped. The timing methods
  // divide by frameMs, so the default and the minimum must stay above zero.
  a.frameMs = !frameMs || *frameMs < 1 ? defaultFrameMs
                                       : std::clamp(*frameMs, minFrameMs, maxFrameMs);
  return a;
}

// At 100 ms a frame and 3 frames, t = 750 gives floor(7.5) = 7 and 7 mod 3 = frame 1. Negative,
// infinite or NaN times show frame 0.
int64_t CursorAnimation::frame(double t) const {
  if (!std::isfinite(t) || !(t > 0)) return 0;
  // In doubles: a long-running timer must not overflow an integer before the modulo.
  return static_cast<int64_t>(
      std::fmod(std::floor(t / double(frameMs)), double(frameCount)));
}

double CursorAnimation::msUntilNextFrame(double t) const {
  if (!std::isfinite(t) || !(t > 0)) return double(frameMs);
  // On an exact frame boundary this gives a whole frame time, not zero, so a timer armed with it
  // doesn't fire again at once. With 100 ms frames, t = 750 leaves 50.
  return double(frameMs) - std::fmod(t, double(frameMs));
}

bool CursorAnimation::shouldRun(bool animated, bool drawing, bool guestVisible, bool macShape,
                                bool pointerOverGuest) {
  // A host shape hides the guest's frames, so there is nothing to animate while one is shown.
  return animated && drawing && guestVisible && !macShape && pointerOverGuest;
}

std::optional<std::vector<std::vector<uint8_t>>> GuestCursorFrames::decode(
    const std::optional<std::vector<std::string>>& frames) {
  if (!frames || frames->size() < 2) return std::nullopt;
  // Frames past the limit are ignored, not refused. CursorAnimation::make caps its count at the
  // same limit.
  size_t count = std::min<size_t>(frames->size(), CursorAnimation::maxFrames);
  // The guest controls these strings: refuse an oversized frame by its length, before any
  // decoding or allocation.
  constexpr size_t maxEncoded = (maxFrameBytes + 2) / 3 * 4;
  // Base64 turns each group of three bytes, the last one padded, into four characters: a limit of
  // 10 bytes would allow 16. The whole batch is checked before the first frame is decoded.
  for (size_t i = 0; i < count; ++i)
    if ((*frames)[i].size() > maxEncoded) return std::nullopt;
  std::vector<std::vector<uint8_t>> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    auto bytes = Base64::decode((*frames)[i]);
    // Rounding up to whole groups can let through up to two bytes too many, so the decoded size is
    // checked as well. One bad frame rejects the whole set; dropping it alone would shift the
    // later frames.
    if (!bytes || bytes->empty() || bytes->size() > maxFrameBytes) return std::nullopt;
    out.push_back(std::move(*bytes));
  }
  return out;
}

}  // namespace davoz
