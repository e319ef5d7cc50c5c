/*
 * Computes how large and where the guest picture appears, working in backing pixels and answering
 * in points. layout and filter share integerScale, so a scale that snaps to a whole number also
 * gets the nearest filter.
 */
#include "vmm/display/policies/DisplayFit.h"

#include <algorithm>
#include <cmath>

namespace davoz::DisplayFit {
namespace {
// Added before the floor so that a computed 1.9999999 counts as 2.
constexpr double kSnap = 1e-6;
}  // namespace

std::optional<int> integerScale(double s, int guestMax) {
  double n = std::floor(s + kSnap);
  // Scales beyond any screen's pixel count do not snap (and stay within int).
  if (!(n >= 1 && n <= 1e6)) return std::nullopt;
  // Snaps when the excess over the guest's longer side is under one pixel: at 1920, scale 2.0004
  // is 0.77 pixels over and becomes 2, while 2.001 is 1.92 over and stays.
  if ((s - n) * std::max(guestMax, 1) < 1) return static_cast<int>(n);
  return std::nullopt;
}

Filter filter(double scale, int guestMax) {
  if (integerScale(scale, guestMax)) return Filter::nearest;
  return scale < 1 ? Filter::trilinear : Filter::linear;
}

Layout layout(CGSize bounds, double backing, int guestW, int guestH) {
  if (guestW < 1 || guestH < 1 || !(bounds.width > 0) || !(bounds.height > 0) || !(backing > 0))
    return Layout{CGRect(0, 0, bounds.width, bounds.height), 1, Filter::linear};
  const double pw = bounds.width * backing, ph = bounds.height * backing;
  const int guestMax = std::max(guestW, guestH);
  double s = std::min(pw / guestW, ph / guestH);
  if (auto n = integerScale(s, guestMax)) s = *n;
  // Rounding up could exceed the view by a fraction of a pixel, so the floored view size caps it.
  const double w = std::min(std::floor(pw), std::round(s * guestW));
  const double h = std::min(std::floor(ph), std::round(s * guestH));
  // Flooring before the division puts the origin on a whole backing pixel.
  const double x = std::floor((pw - w) / 2) / backing;
  const double y = std::floor((ph - h) / 2) / backing;
  return Layout{CGRect(x, y, w / backing, h / backing), s, filter(s, guestMax)};
}

CGSize fitSize(int guestW, int guestH, double backing, CGSize available) {
  if (guestW < 1 || guestH < 1 || !(available.width > 0) || !(available.height > 0))
    return available;
  const double b = backing > 0 ? backing : 1;
  double s = std::min(b * available.width / guestW, b * available.height / guestH);
  // Enlarging uses whole steps, so 2.7 becomes 2; a reduction such as 0.75 is kept.
  if (s >= 1) s = std::floor(s + kSnap);
  return CGSize{std::floor(s * guestW) / b, std::floor(s * guestH) / b};
}

CGSize actualSize(int guestW, int guestH, double backing) {
  const double b = backing > 0 ? backing : 1;
  return CGSize{guestW / b, guestH / b};
}

}  // namespace davoz::DisplayFit
