/*
 * Works out which parts of each guest window are covered by windows above it, and finds uncovered
 * points on a window. occluders() collects the covering shapes per window from a bottom-to-top
 * list; visibleRegion() and maskRects() cut such shapes out of a window, while pointHidden() and
 * visiblePoint() test pixels against them. The list order is essential: reversed, windows would be
 * hidden by those beneath them. Coordinates are guest pixels until maskRects() scales them.
 */
#include "vmm/seamless/CoherenceOcclusion.h"

#include <algorithm>
#include <cmath>

#include "vmm/seamless/CoherenceToast.h"

namespace davoz::CoherenceOcclusion {

namespace {

bool containsCentre(const std::vector<CGRect>& rects, int64_t x, int64_t y) {
  // Testing the pixel's centre avoids ambiguity at edges: for a rectangle from 0 to 10, pixel 9 is
  // tested at 9.5 and lies inside, pixel 10 at 10.5 outside.
  CGPoint p{double(x) + 0.5, double(y) + 0.5};
  return std::any_of(rects.begin(), rects.end(), [&](const CGRect& r) { return r.contains(p); });
}

const GuestWindowInfo* find(const std::vector<GuestWindowInfo>& list, int64_t id) {
  for (const auto& w : list)
    if (w.id == id) return &w;
  return nullptr;
}

}  // namespace

// Leaves up to four pieces that do not overlap: full-width bands before and after the hole in y,
// then side pieces only as tall as the hole. Taking (25, 25, 50, 50) from a 100x100 square at the
// origin gives two 100x25 bands and two 25x50 sides.
std::vector<CGRect> subtract(const CGRect& a, const CGRect& b) {
  if (a.isEmpty()) return {};
  CGRect i = a.intersection(b);
  if (i.isEmpty()) return {a};
  std::vector<CGRect> out;
  if (i.minY() > a.minY()) out.emplace_back(a.minX(), a.minY(), a.width(), i.minY() - a.minY());
  if (a.maxY() > i.maxY()) out.emplace_back(a.minX(), i.maxY(), a.width(), a.maxY() - i.maxY());
  if (i.minX() > a.minX()) out.emplace_back(a.minX(), i.minY(), i.minX() - a.minX(), i.height());
  if (a.maxX() > i.maxX()) out.emplace_back(i.maxX(), i.minY(), a.maxX() - i.maxX(), i.height());
  return out;
}

std::vector<CGRect> subtract(const std::vector<CGRect>& list, const CGRect& b) {
  std::vector<CGRect> out;
  for (const auto& a : list) {
    auto pieces = subtract(a, b);
    out.insert(out.end(), pieces.begin(), pieces.end());
  }
  return out;
}

// The two empty-looking results differ: nullopt means nothing overlaps the window and no mask is
// needed, an empty list means it is fully covered.
std::optional<std::vector<CGRect>> visibleRegion(const CGRect& window,
                                                 const std::vector<CGRect>& occluders) {
  bool meets = std::any_of(occluders.begin(), occluders.end(),
                           [&](const CGRect& o) { return !window.intersection(o).isEmpty(); });
  if (!meets) return std::nullopt;
  std::vector<CGRect> region{window};
  for (const auto& o : occluders) {
    if (window.intersection(o).isEmpty()) continue;
    region = subtract(region, o);
    if (region.empty()) return region;
  }
  return region;
}

std::optional<std::vector<CGRect>> maskRects(const CGRect& window,
                                             const std::vector<CGRect>& occluders, CGFloat scale) {
  auto region = visibleRegion(window, occluders);
  if (!region) return std::nullopt;
  CGFloat s = std::isfinite(scale) && scale > 0 ? scale : 1;
  for (auto& r : *region)
    r = CGRect((r.minX() - window.minX()) / s, (r.minY() - window.minY()) / s, r.width() / s,
               r.height() / s);
  return region;
}

// Mirrors y within the given height: at height 100, a rectangle at y 10 and 20 tall moves to 100 -
// 30 = 70. Applying it twice restores the input.
std::vector<CGRect> flipped(const std::vector<CGRect>& rects, CGFloat height) {
  std::vector<CGRect> out;
  out.reserve(rects.size());
  for (const auto& r : rects) out.emplace_back(r.minX(), height - r.maxY(), r.width(), r.height());
  return out;
}

std::map<int64_t, std::vector<CGRect>> occluders(const std::vector<GuestWindowInfo>& bottomToTop,
                                                 const Shapes& shapes,
                                                 const std::set<int64_t>& skip) {
  std::vector<std::vector<CGRect>> own(bottomToTop.size());
  for (size_t i = 0; i < bottomToTop.size(); ++i) {
    const auto& w = bottomToTop[i];
    // A skipped window covers nothing, yet still receives its own list of occluders below.
    if (skip.count(w.id)) continue;
    auto it = shapes.find(w.id);
    // A shape supplied for the window takes precedence over the rectangles derived from it, even
    // when that shape is empty.
    own[i] = it != shapes.end() ? it->second : CoherenceToast::occludingRects(w);
  }
  std::map<int64_t, std::vector<CGRect>> out;
  // Built from the top down: each window's list is the shapes of everything above it.
  std::vector<CGRect> above;
  std::vector<std::vector<CGRect>> lists(bottomToTop.size());
  for (size_t i = bottomToTop.size(); i-- > 0;) {
    // Stored before the window's own shape is added, so a window never occludes itself.
    lists[i] = above;
    above.insert(above.begin(), own[i].begin(), own[i].end());
  }
  for (size_t i = 0; i < bottomToTop.size(); ++i) out[bottomToTop[i].id] = std::move(lists[i]);
  return out;
}

bool pointHidden(int64_t id, int64_t x, int64_t y, const std::vector<GuestWindowInfo>& bottomToTop,
                 const Shapes& shapes) {
  auto all = occluders(bottomToTop, shapes, {});
  auto it = all.find(id);
  // An id that is not in the list counts as not hidden.
  return it != all.end() && containsCentre(it->second, x, y);
}

// Searches row y outward from x in multiples of step, trying the right side first at each
// distance. A point that is already visible is returned unchanged, without consulting allowed or
// prefer.
std::optional<std::pair<int64_t, int64_t>> visiblePoint(
    int64_t id, int64_t x, int64_t y, const std::vector<GuestWindowInfo>& bottomToTop,
    const Shapes& shapes, int64_t step, int64_t clearance, int64_t margin,
    const std::function<bool(int64_t)>& allowed, const std::function<bool(int64_t)>& prefer) {
  const GuestWindowInfo* w = find(bottomToTop, id);
  // A step of 0 or less has to be refused, as the loop below would not advance outward.
  if (!w || y < w->y || y >= w->y + w->height || step <= 0) return std::nullopt;
  auto all = occluders(bottomToTop, shapes, {});
  const std::vector<CGRect>& R = all[id];
  if (R.empty() || !containsCentre(R, x, y)) return std::make_pair(x, y);
  // Both ends are inclusive: x 100, width 200 and margin 10 give 110 to 289.
  int64_t lo = w->x + margin, hi = w->x + w->width - margin - 1;
  std::optional<int64_t> remembered;
  for (int64_t k = step;; k += step) {
    // Stops only when both sides have left the range, since x may lie nearer to one end.
    if (x - k < lo && x + k > hi) break;
    for (int64_t c : {x + k, x - k}) {
      if (c < lo || c > hi) continue;
      // The candidate and one point at clearance on either side must be uncovered. The side points
      // are clamped to the range, so a candidate near the end is not rejected for what covers the
      // margin.
      bool clear = !containsCentre(R, c, y) && !containsCentre(R, std::max(lo, c - clearance), y) &&
                   !containsCentre(R, std::min(c + clearance, hi), y);
      if (!clear || !allowed(c)) continue;
      if (prefer(c)) return std::make_pair(c, y);
      // Keeps the first allowed point, the nearest one, in case no preferred point turns up.
      if (!remembered) remembered = c;
    }
  }
  if (!remembered) return std::nullopt;
  return std::make_pair(*remembered, y);
}

// Moves and resizes each window by the difference between its shown and target rectangles. With
// target x 100 and width 800, shown x 120 and width 600, a window at x 105 and 790 wide becomes x
// 125 and 590 wide. Windows with cards, or without an entry in both maps, stay as they are.
std::vector<GuestWindowInfo> drawn(const std::vector<GuestWindowInfo>& windows,
                                   const std::map<int64_t, VDisplayPCI::Rect>& targets,
                                   const std::map<int64_t, VDisplayPCI::Rect>& shown) {
  std::vector<GuestWindowInfo> out = windows;
  for (auto& w : out) {
    if (w.cards) continue;
    auto t = targets.find(w.id), s = shown.find(w.id);
    if (t == targets.end() || s == shown.end() || t->second == s->second) continue;
    w.x += int64_t(s->second.x) - t->second.x;
    w.y += int64_t(s->second.y) - t->second.y;
    // The shrink can exceed the window's own width, so the result stops at 0.
    w.width = std::max<int64_t>(0, w.width + int64_t(s->second.width) - t->second.width);
    w.height = std::max<int64_t>(0, w.height + int64_t(s->second.height) - t->second.height);
  }
  return out;
}

}  // namespace davoz::CoherenceOcclusion
