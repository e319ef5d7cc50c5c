#pragma once
// Where and how large the guest frame is drawn in the window: aspect kept, centred, snapped to a
// whole scale when within a pixel of one so guest pixels land on whole screen pixels; the window
// content size that shows the guest at its largest fitting scale; and the pixel-for-pixel size.
#include <optional>

#include "platform/geometry/CGGeometry.h"

namespace davoz::DisplayFit {

// The frame layer's texture filter.
enum class Filter { nearest, linear, trilinear };

struct Layout {
  CGRect rect;       // in the view's points
  double scale = 1;  // screen pixels per guest pixel
  Filter filter = Filter::linear;
  bool operator==(const Layout&) const = default;
};

// The whole scale `s` snaps to: when its fractional part, spread over the guest's larger side,
// stays below one screen pixel.
std::optional<int> integerScale(double s, int guestMax);
// Nearest for a whole scale, trilinear when the frame is shown smaller than its pixels.
Filter filter(double scale, int guestMax);
Layout layout(CGSize bounds, double backing, int guestW, int guestH);
CGSize fitSize(int guestW, int guestH, double backing, CGSize available);
CGSize actualSize(int guestW, int guestH, double backing);

}  // namespace davoz::DisplayFit
