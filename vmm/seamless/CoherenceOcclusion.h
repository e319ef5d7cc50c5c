#pragma once
// Which parts of each seamless window the guest windows above it cover: the Mac window's mask,
// whether a guest point is hidden, a nearby point that is not, and the window list as the Mac
// draws it while Mac windows are still moving. Rectangles are guest pixels, y down.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "platform/geometry/CGGeometry.h"
#include "vmm/agent/GuestWindowModel.h"
#include "vmm/display/vdisplay/VDisplayPCI.h"

namespace davoz {

namespace CoherenceOcclusion {

using Shapes = std::map<int64_t, std::vector<CGRect>>;

// The parts of a outside b: the band on the minY side, the band on the maxY side, the piece left
// and the piece right of the overlap, each only when not empty.
std::vector<CGRect> subtract(const CGRect& a, const CGRect& b);
std::vector<CGRect> subtract(const std::vector<CGRect>& list, const CGRect& b);
// Nothing when no occluder meets the window; otherwise its visible parts (possibly none).
std::optional<std::vector<CGRect>> visibleRegion(const CGRect& window,
                                                 const std::vector<CGRect>& occluders);
std::optional<std::vector<CGRect>> maskRects(const CGRect& window,
                                             const std::vector<CGRect>& occluders, CGFloat scale);
std::vector<CGRect> flipped(const std::vector<CGRect>& rects, CGFloat height);
std::map<int64_t, std::vector<CGRect>> occluders(const std::vector<GuestWindowInfo>& bottomToTop,
                                                 const Shapes& shapes,
                                                 const std::set<int64_t>& skip);
bool pointHidden(int64_t id, int64_t x, int64_t y, const std::vector<GuestWindowInfo>& bottomToTop,
                 const Shapes& shapes);
std::optional<std::pair<int64_t, int64_t>> visiblePoint(
    int64_t id, int64_t x, int64_t y, const std::vector<GuestWindowInfo>& bottomToTop,
    const Shapes& shapes, int64_t step, int64_t clearance, int64_t margin,
    const std::function<bool(int64_t)>& allowed, const std::function<bool(int64_t)>& prefer);
std::vector<GuestWindowInfo> drawn(const std::vector<GuestWindowInfo>& windows,
                                   const std::map<int64_t, VDisplayPCI::Rect>& targets,
                                   const std::map<int64_t, VDisplayPCI::Rect>& shown);

}  // namespace CoherenceOcclusion

}  // namespace davoz
