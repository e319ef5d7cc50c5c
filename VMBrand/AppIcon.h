#pragma once
// The application icon (a blue superellipse tile with two overlapping white windows) and its
// monochrome menu-bar template, drawn in code. `draw` works in any context at any size, so the
// icon stays sharp at every scale; `make` rasterises it for the window system.
#include <memory>
#include <vector>

#include "platform/geometry/CGGeometry.h"
#include "platform/graphics/CGContext.h"
#include "platform/graphics/CGImage.h"
#include "platform/graphics/CGPath.h"
#include "platform/ui/Layer.h"

namespace vmbrand::AppIcon {

// The closed curve |x'|^(2/e) + |y'|^(2/e) = 1 through `points` points, scaled to `radius`.
graphics::CGPath superellipsePath(int points, CGPoint center, double radius, double exponent);

// Draws the icon into the square (0, 0, size, size) of the context's user space (y up).
void draw(graphics::CGContext& context, double size);
// The icon as a premultiplied BGRA bitmap of `pixels` × `pixels`; none when it cannot be made.
std::shared_ptr<const graphics::CGImage> render(int pixels);
// The icon as an image of size × size points at `scale` pixels per point.
std::shared_ptr<ui::NSImage> make(double size, double scale = 1);

// Draws the 18 × 18 menu-bar template into the context (y up, origin at the lower left).
void drawStatusTemplate(graphics::CGContext& context);
// The 18 × 18-point template image (the menu bar tints it).
std::shared_ptr<ui::NSImage> statusTemplate(double scale = 2);

// A bitmap picture as the window system's image, `scale` pixels per point.
std::shared_ptr<ui::NSImage> imageFrom(const graphics::CGImage& image, double scale = 1);

}  // namespace vmbrand::AppIcon
