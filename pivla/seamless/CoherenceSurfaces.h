#pragma once
// Pixel work of predictive drags on guest frames: the dragged window's picture with stale parts
// painted over, copies of window crops for underlays with sparse colour samples, and refreshed
// underlay surfaces. Pixels are 4 bytes, B, G, R and an ignored byte; rectangles are guest
// pixels. Any thread: each function reads its inputs under read locks and writes only surfaces
// or images it creates, so a surface a layer shows is never written.
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/surface/IOSurface.h"
#include "platform/ui/Layer.h"
#include "vmm/seamless/CoherenceDragTrail.h"

namespace pivla {

using SurfaceRect = davoz::VDisplayPCI::Rect;
using ColorSample = davoz::CoherenceDragTrail::Sample;

// The crop clipped to the surface, with `paint` (local to the unclipped crop) filled in a colour taken from the
// rest: the dominant colour with `fast`, else a 12-pixel sample grid. Nothing for an empty clip
// or a surface not of 4-byte pixels.
std::shared_ptr<ui::NSImage> cropWindowImage(surface::IOSurface& surface, const SurfaceRect& rect,
                                             const std::vector<SurfaceRect>& paint, bool fast);
// A new surface holding the crop clipped to the source, and a sample every `step` pixels.
std::pair<std::shared_ptr<surface::IOSurface>, std::vector<ColorSample>> copySurfaceCrop(
    surface::IOSurface& surface, const SurfaceRect& rect, int step);
// Copies guest rects between two surfaces placed at guest origins (none: 0, 0).
void copyRects(surface::IOSurface& from, std::optional<std::pair<int64_t, int64_t>> fromOrigin,
               surface::IOSurface& to, std::optional<std::pair<int64_t, int64_t>> toOrigin,
               const std::vector<SurfaceRect>& rects);
// A new surface: `old` with the dirty rects taken from `guest` (placed at 0, 0; `old` at the
// crop's origin).
std::shared_ptr<surface::IOSurface> refreshedUnderlaySurface(surface::IOSurface& old, const SurfaceRect& crop,
                                                             surface::IOSurface& guest,
                                                             const std::vector<SurfaceRect>& dirty);

}  // namespace pivla
