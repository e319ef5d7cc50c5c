#pragma once
// Placing a seamless Mac window so the guest pixels land exactly: the window frame on whole
// points with the surface at the exact, possibly fractional, place inside it. And recognising
// the guest's snap arrangements from a window's rectangle and the monitor work areas.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/geometry/CGGeometry.h"
#include "vmm/agent/GuestWindowModel.h"

namespace davoz {

namespace CoherenceAppearance {
struct Placement {
  CGRect windowFrame;
  CGRect surfaceFrame;
  bool operator==(const Placement&) const = default;
};
inline constexpr const char* surfaceColorSpaceName = "kCGColorSpaceSRGB";
Placement placement(const CGRect& exact);
// Engine interface with no caller: the runner places windows with placement alone.
bool isPixelExact(const CGRect& exact, CGFloat guestScale, CGFloat backing);
}  // namespace CoherenceAppearance

namespace CoherenceSnap {
inline constexpr int64_t tolerance = 2;
enum class Kind { none, max, left, right, quarter, vertMax };
std::string toString(Kind k);  // "None", "Max", ...
std::optional<Kind> parseKind(const std::string& raw);
std::pair<Kind, CoherencePixelRect> decide(const CoherencePixelRect& visible, bool zoomed,
                                           bool arranged,
                                           const std::vector<CoherencePixelRect>& monWorks,
                                           const CoherencePixelRect& screenWork);
}  // namespace CoherenceSnap

}  // namespace davoz
