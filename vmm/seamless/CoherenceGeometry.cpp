/*
 * Converts rectangles and points between guest pixels and Mac points, picks which guest windows
 * are shown and in what order, and maps each to a window level. The conversions share the visible
 * area, the scale (guest pixels per point) and the guest size fixed at construction. macFrame()
 * and guestRect() are inverses apart from rounding, so a change to one needs the matching change
 * in the other.
 */
#include "vmm/seamless/CoherenceGeometry.h"

#include <algorithm>
#include <cmath>

#include "vmm/display/policies/GuestResolutionPolicy.h"

namespace davoz {

// The replacements keep later divisions by scale, guestW and guestH from dividing by zero.
CoherenceGeometry::CoherenceGeometry(CGRect visible, double scale, int64_t guestW, int64_t guestH)
    : visible(visible),
      scale(std::isfinite(scale) && scale > 0 ? scale : 1.0),
      guestW(guestW > 1 ? guestW : 1),
      guestH(guestH > 1 ? guestH : 1) {}

CGRect CoherenceGeometry::macFrame(int64_t x, int64_t y, int64_t width, int64_t height) const {
  const double s = scale;
  // The y axis flips, so the guest rectangle's bottom edge sets the Mac origin. With scale 2 and
  // an area from (0, 0) up to y 900, guest (100, 50, 400, 300) gives y = 900 - 350 / 2 = 725 and
  // the frame (50, 725, 200, 150).
  return CGRect(visible.minX() + double(x) / s, visible.maxY() - double(y + height) / s,
                double(width) / s, double(height) / s);
}

CoherencePixelRect CoherenceGeometry::guestRect(const CGRect& m) const {
  const double s = scale;
  return CoherencePixelRect(int64_t(std::round((m.minX() - visible.minX()) * s)),
                            int64_t(std::round(s * (visible.maxY() - m.maxY()))),
                            int64_t(std::round(s * m.width())), int64_t(std::round(s * m.height())));
}

// Expresses a guest rectangle as fractions of the guest desktop: x 960 of 1920 gives 0.5. Nothing
// is clamped, so a window partly off the desktop yields values outside 0 to 1.
CGRect CoherenceGeometry::contentsRect(int64_t x, int64_t y, int64_t width, int64_t height) const {
  double w = double(guestW), h = double(guestH);
  return CGRect(double(x) / w, double(y) / h, double(width) / w, double(height) / h);
}

std::pair<int64_t, int64_t> CoherenceGeometry::guestPoint(int64_t windowX, int64_t windowY,
                                                          CGPoint local) const {
  // Floor maps every position within a pixel to that pixel, also left of the origin: at scale 2,
  // 10.4 gives 20 and -0.2 gives -1, where truncation would give 0.
  return {windowX + int64_t(std::floor(scale * local.x)),
          windowY + int64_t(std::floor(scale * local.y))};
}

std::pair<int64_t, int64_t> CoherenceGeometry::absolute(int64_t x, int64_t y) const {
  auto axis = [](double f) {
    if (!(f > 0)) f = 0;  // also not a number
    if (f > 1) f = 1;
    // The fraction is truncated: x 960 of 1920 gives 0.5 * 32767 = 16383.5, hence 16383.
    return int64_t(f * 32767);
  };
  return {axis(double(x) / double(guestW)), axis(double(y) / double(guestH))};
}

std::optional<std::pair<int64_t, int64_t>> CoherenceGeometry::guestResolution(CGSize visible,
                                                                              double scale) {
  auto size = AutoResolution::target(visible, scale, true);
  if (!size) return std::nullopt;
  return std::make_pair(int64_t(size->width), int64_t(size->height));
}

namespace CoherencePlan {

// A larger z lies further down, so z sorts in descending order. For equal z the later list entry
// is lower: z values 2, 0, 0 at positions 0, 1, 2 come out as positions 0, 2, 1. Comparing
// positions leaves no ties for the unstable sort.
std::vector<GuestWindowInfo> visibleBottomToTop(const GuestWindowList& list) {
  std::vector<std::pair<size_t, const GuestWindowInfo*>> kept;
  for (size_t p = 0; p < list.windows.size(); ++p) {
    const auto& w = list.windows[p];
    if (w.state != GuestWindowState::minimized && w.width >= 1 && w.height >= 1)
      kept.emplace_back(p, &w);
  }
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    if (a.second->z != b.second->z) return a.second->z > b.second->z;
    return a.first > b.first;
  });
  std::vector<GuestWindowInfo> out;
  out.reserve(kept.size());
  for (const auto& k : kept) out.push_back(*k.second);
  return out;
}

// Uses the same filter as drawing, so a window that was minimized counts as removed though the
// guest still lists it.
std::set<int64_t> removed(const std::set<int64_t>& old, const GuestWindowList& next) {
  std::set<int64_t> shown;
  for (const auto& w : visibleBottomToTop(next)) shown.insert(w.id);
  std::set<int64_t> out;
  for (int64_t id : old)
    if (!shown.count(id)) out.insert(id);
  return out;
}

}  // namespace CoherencePlan

namespace CoherenceWindowLevels {

CoherenceWindowLevel levelFor(const GuestWindowInfo& w) {
  if (w.kind == GuestWindowKind::app) return CoherenceWindowLevel::normal;
  // This tests whether topmost is known at all, which also makes the dereference below valid.
  if (w.notification || !w.topmost) return CoherenceWindowLevel::popUpMenu;
  // Having an owner and being topmost each raise the window one step: neither is normal, one is
  // floating, both is popUpMenu.
  int steps = (w.owner ? 1 : 0) + (*w.topmost ? 1 : 0);
  return steps == 0   ? CoherenceWindowLevel::normal
         : steps == 1 ? CoherenceWindowLevel::floating
                      : CoherenceWindowLevel::popUpMenu;
}

int macLevel(CoherenceWindowLevel level) {
  switch (level) {
    case CoherenceWindowLevel::normal: return 0;
    case CoherenceWindowLevel::floating: return 3;
    case CoherenceWindowLevel::popUpMenu: return 101;
  }
  return 0;
}

}  // namespace CoherenceWindowLevels

}  // namespace davoz
