/*
 * Divides the content view between guest and banner, and computes the window frame for a changed
 * banner strip. Growth::update passes windowFrame just the difference from what was already added,
 * so repeating a height changes nothing.
 */
#include "vmm/display/policies/BannerLayout.h"

#include "vmm/display/policies/PolicyMath.h"

namespace davoz::BannerLayout {

Frames frames(CGSize bounds, double statusBar, double banner, bool reserve) {
  const double s = policy::nonNegative(statusBar);
  const double b = policy::nonNegative(banner);
  CGRect bannerRect(0, bounds.height - b, bounds.width, b);
  CGRect guest(0, s, bounds.width, policy::nonNegative(bounds.height - s - (reserve ? b : 0)));
  return Frames{guest, bannerRect};
}

std::optional<CGRect> windowFrame(CGRect frame, double delta, CGRect visible) {
  if (delta == 0) return std::nullopt;
  // y grows upwards: y 100, height 500 and delta 30 give y 70 and height 530, with the top still
  // at 600.
  CGRect grown(frame.origin.x, frame.origin.y - delta, frame.size.width, frame.size.height + delta);
  if (!(grown.size.height > 0)) return std::nullopt;
  if (delta > 0 && grown.minY() < visible.minY()) {
    grown.origin.y = visible.minY();
    // Moving up from the bottom edge may push the top off the screen; the growth is then refused.
    if (grown.maxY() > visible.maxY()) return std::nullopt;
  }
  return grown;
}

std::optional<CGRect> Growth::update(double reserved, CGRect window, CGRect visible,
                                     bool canResize) {
  if (!canResize) return std::nullopt;
  const double r = policy::nonNegative(reserved);
  auto frame = windowFrame(window, r - grown, visible);
  if (frame) grown = r;
  return frame;
}

void Growth::reset(double reserved) { grown = policy::nonNegative(reserved); }

}  // namespace davoz::BannerLayout
