#pragma once
// Where the guest view, the status bar and a banner go in the window's content view, and how the
// window grows or shrinks when a banner strip is reserved above the guest.
#include <optional>

#include "platform/geometry/CGGeometry.h"

namespace davoz::BannerLayout {

struct Frames {
  CGRect guest;
  CGRect banner;
  bool operator==(const Frames&) const = default;
};

// The status bar takes the bottom, the banner the top; with `reserve` the guest view ends below
// the banner, otherwise the banner lies over it.
Frames frames(CGSize bounds, double statusBar, double banner, bool reserve);

// The window frame with `delta` more points at the top, top edge kept; moved up to stay on the
// visible screen when growing. Nothing when there is nothing to do or the window cannot grow on
// this screen.
std::optional<CGRect> windowFrame(CGRect frame, double delta, CGRect visible);

// The reserved banner height already added to the window.
struct Growth {
  double grown = 0;

  explicit Growth(double grown = 0) : grown(grown) {}
  // The window frame that reserves `reserved` points; `grown` follows only when a frame is
  // answered, so a refused growth is tried in full next time.
  std::optional<CGRect> update(double reserved, CGRect window, CGRect visible, bool canResize);
  // The window was resized by other means.
  void reset(double reserved);
  bool operator==(const Growth&) const = default;
};

}  // namespace davoz::BannerLayout
