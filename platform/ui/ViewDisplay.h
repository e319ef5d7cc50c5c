#pragma once
// A view drawn into a picture now, as the window would show it (the view's layer with its
// contents, contents rectangle, mask and sublayers), without a display: the platform's
// cacheDisplay(in:to:). Tests look at what a view shows; benchmarks time a repaint.
//
// Main thread only.
#include <memory>

#include "platform/ui/Layer.h"
#include "platform/ui/View.h"

namespace ui {

// The view's bounds at one pixel per point, premultiplied BGRA; none when the view has no size.
std::shared_ptr<NSImage> cacheDisplay(NSView& view);

}  // namespace ui
