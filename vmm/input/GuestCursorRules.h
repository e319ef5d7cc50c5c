#pragma once
// The guest's mouse cursor shown as the host cursor over the guest view: the style switch, the
// guest's kind names and the host shapes that stand in for them, image geometry, the show/hide
// policy, animation timing and the decoding of animated frames. Host shapes are descriptors (a
// named system cursor, a frame-resize position, or a drawn image) that the window layer turns
// into real cursors. Everything is free of shared state and may run on any thread.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/geometry/CGGeometry.h"

namespace davoz {

enum class HostCursorStyle { mac, windows };
namespace HostCursorStyles {
std::optional<HostCursorStyle> fromRawValue(std::string_view raw);
}  // namespace HostCursorStyles

enum class GuestCursorKind {
  arrow, ibeam, wait, cross, uparrow, sizenwse, sizenesw, sizewe, sizens, sizeall, no, hand,
  appstarting, help, pin, person,
};
namespace GuestCursorKinds {
inline constexpr std::array<std::string_view, 16> rawValues{
    "arrow",   "ibeam",  "wait", "cross", "uparrow",     "sizenwse", "sizenesw", "sizewe",
    "sizens",  "sizeall", "no",  "hand",  "appstarting", "help",     "pin",      "person"};
std::optional<GuestCursorKind> fromRawValue(std::string_view raw);  // exact, case-sensitive
}  // namespace GuestCursorKinds

enum class MacCursorShape {
  arrow, iBeam, pointingHand, crosshair, openHand, operationNotAllowed, resizeLeftRight,
  resizeUpDown, resizeDiagonalNWSE, resizeDiagonalNESW, helpArrow, upArrow,
};

// A host cursor the window layer can build.
struct SystemCursor {
  enum class Name { arrow, iBeam, pointingHand, crosshair, openHand, operationNotAllowed } name;
  bool operator==(const SystemCursor&) const = default;
};
// The frame-resize cursor for a window edge or corner, all directions.
struct FrameResizeCursor {
  enum Position : uint8_t { bottom = 4, bottomLeft = 6, right = 8, bottomRight = 12 } position;
  bool operator==(const FrameResizeCursor&) const = default;
};
// The help arrow: the system arrow with a blue disc holding a white "?" in the bold system
// font. The glyph needs the host's font, so only the image size, the disc and the hot spot are
// decided here.
struct HelpArrowCursor {
  CGSize size;
  CGRect disc;
  CGPoint hotSpot;
  bool operator==(const HelpArrowCursor&) const = default;
};
// A cursor image in RGBA, rows top to bottom; the hot spot in points from the top-left corner.
struct BitmapCursor {
  int32_t width = 0;
  int32_t height = 0;
  CGPoint hotSpot;
  std::vector<uint8_t> rgba;

  // Checks the dimensions (1...HostCursorGeometry::maxPixels) and the byte count before it
  // allocates anything; nothing for an image the runner would not accept.
  static std::optional<BitmapCursor> make(int64_t width, int64_t height, CGPoint hotSpot,
                                          const uint8_t* rgba, size_t bytes);
  bool operator==(const BitmapCursor&) const = default;
};
using CursorDescriptor =
    std::variant<SystemCursor, FrameResizeCursor, HelpArrowCursor, BitmapCursor>;

// The system arrow's image size and hot spot, which the help arrow builds on.
struct ArrowMetrics {
  CGSize size;
  CGPoint hotSpot;
};

namespace MacCursorShapes {
// The host shape that stands in for a guest kind, or nothing to show the guest's own image.
std::optional<MacCursorShape> forGuest(const std::optional<std::string>& kind,
                                       HostCursorStyle style);
// The descriptor of a shape's host cursor.
CursorDescriptor descriptor(MacCursorShape shape, const ArrowMetrics& systemArrow);
// The up arrow, rasterised once from its polygon at one pixel per point.
const BitmapCursor& upArrow();
}  // namespace MacCursorShapes

struct CursorLayout {
  CGSize size;      // points
  CGPoint hotSpot;  // points from the image's top-left corner
  bool operator==(const CursorLayout&) const = default;
};

namespace HostCursorGeometry {
inline constexpr int64_t maxPixels = 256;
bool acceptsImage(int64_t pixelW, int64_t pixelH);
double pointsPerGuestPixel(double fitScale, double backing);
CursorLayout layout(int64_t pixelW, int64_t pixelH, int64_t hotX, int64_t hotY,
                    double pointsPerPixel);
}  // namespace HostCursorGeometry

struct HostCursorPolicy {
  bool requested = false;    // the guest asked for the host to show its cursor
  bool received = false;     // a usable guest cursor arrived
  bool captured = false;     // the pointer is captured by the guest view
  bool guestVisible = true;  // the guest reports its cursor as shown

  bool drawsGuestCursor() const { return requested && received; }
  bool hidesSystemCursor() const { return captured && !drawsGuestCursor(); }
  // Read by tests: the runner's cursor checks guestVisible itself, on the path seamless panels share.
  bool showsBlank() const { return requested && received && !guestVisible; }
  void disconnected() {
    requested = false;
    received = false;
    guestVisible = true;
  }
  bool operator==(const HostCursorPolicy&) const = default;
};

struct CursorAnimation {
  static constexpr int64_t maxFrames = 64;
  static constexpr int64_t defaultFrameMs = 100;
  static constexpr int64_t minFrameMs = 16;
  static constexpr int64_t maxFrameMs = 2000;

  int64_t frameCount = 0;
  int64_t frameMs = 0;

  // Nothing for fewer than two frames (not animated).
  static std::optional<CursorAnimation> make(int64_t frameCount, std::optional<int64_t> frameMs);
  int64_t cycleMs() const { return frameCount * frameMs; }
  int64_t frame(double atMs) const;
  double msUntilNextFrame(double atMs) const;
  static bool shouldRun(bool animated, bool drawing, bool guestVisible, bool macShape,
                        bool pointerOverGuest);
  bool operator==(const CursorAnimation&) const = default;
};

namespace GuestCursorFrames {
// A frame is an encoded image of at most maxPixels square in RGBA plus container overhead; a
// larger text is refused before it is decoded.
inline constexpr size_t maxFrameBytes =
    size_t(HostCursorGeometry::maxPixels) * HostCursorGeometry::maxPixels * 4 + 64 * 1024;
// The frames of an animated cursor from standard Base64, at most CursorAnimation::maxFrames of
// them; nothing for fewer than two, or when any frame is invalid, empty or too large.
std::optional<std::vector<std::vector<uint8_t>>> decode(
    const std::optional<std::vector<std::string>>& frames);
}  // namespace GuestCursorFrames

}  // namespace davoz
