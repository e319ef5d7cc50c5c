/*
 * Filters guest windows by the notification setting, turns a notification's cards into rectangles
 * and builds the rounded mask from them. Card data runs from occludingRects, in guest coordinates,
 * through localCards, relative to a crop, and cardMaskPath can shape such rectangles into a mask
 * that contains() can test. Those functions keep no state. CoherenceReveal does: update() records
 * when windows appeared, and the queries compare those times with the delay.
 */
#include "vmm/seamless/CoherenceToast.h"

#include <algorithm>
#include <cmath>

namespace davoz {

namespace {

CGRect frameOf(const GuestWindowInfo& w) {
  return CGRect(double(w.x), double(w.y), double(w.width), double(w.height));
}

// The point is clamped to the rectangle shrunk by the radius, and its distance to that clamped
// point decides. With a 100x50 rectangle at the origin and radius 14, (2, 2) clamps to (14, 14):
// 144 + 144 = 288 exceeds 196, so it is outside, while (5, 5) gives 162 and is inside.
bool inRounded(const CoherenceMaskPath::RoundedRect& s, CGPoint p) {
  const CGRect& r = s.rect;
  if (!r.contains(p)) return false;
  CGFloat rad = s.radius;
  if (rad <= 0) return true;
  // Inside the rectangle, outside a corner square only when past the corner's arc.
  CGFloat cx = p.x < r.minX() + rad ? r.minX() + rad : p.x > r.maxX() - rad ? r.maxX() - rad : p.x;
  CGFloat cy = p.y < r.minY() + rad ? r.minY() + rad : p.y > r.maxY() - rad ? r.maxY() - rad : p.y;
  CGFloat dx = p.x - cx, dy = p.y - cy;
  return dx * dx + dy * dy <= rad * rad;
}

}  // namespace

bool CoherenceMaskPath::contains(CGPoint p) const {
  bool in = std::any_of(shapes.begin(), shapes.end(),
                        [&](const RoundedRect& s) { return inRounded(s, p); });
  // No clip means no limit, but a clip that is present and empty masks out everything.
  if (!in || !clip) return in;
  return std::any_of(clip->begin(), clip->end(), [&](const CGRect& r) { return r.contains(p); });
}

namespace CoherenceToast {

bool hiddenOnMac(const GuestWindowInfo& w, bool notificationsToMac,
                 std::optional<int64_t> foreground) {
  // An empty foreground compares unequal to every id, so without a foreground window all
  // notifications are hidden while the setting is on.
  return notificationsToMac && w.notification && foreground != w.id;
}

std::vector<GuestWindowInfo> macWindows(const std::vector<GuestWindowInfo>& windows,
                                        bool notificationsToMac,
                                        std::optional<int64_t> foreground) {
  std::vector<GuestWindowInfo> out;
  for (const auto& w : windows)
    if (!hiddenOnMac(w, notificationsToMac, foreground)) out.push_back(w);
  return out;
}

CGFloat cornerRadiusFor(const GuestWindowInfo& w) {
  return w.notification && !w.cards ? cornerRadius : 0;
}

// Cards are cut to the window's frame. If none is left, the whole frame counts, so the result
// always has at least one rectangle.
std::vector<CGRect> occludingRects(const GuestWindowInfo& w) {
  CGRect frame = frameOf(w);
  if (w.notification && w.cards) {
    std::vector<CGRect> out;
    for (const auto& c : *w.cards) {
      CGRect i = CGRect(double(c.x), double(c.y), double(c.width), double(c.height))
                     .intersection(frame);
      if (!i.isEmpty()) out.push_back(i);
    }
    if (!out.empty()) return out;
  }
  return {frame};
}

std::optional<std::vector<CGRect>> localCards(const GuestWindowInfo& w, const CGRect& crop,
                                              CGFloat scale) {
  if (!(w.notification && w.cards)) return std::nullopt;
  // The scale is a divisor, so zero, negative, infinite and NaN values fall back to 1.
  CGFloat s = std::isfinite(scale) && scale > 0 ? scale : 1;
  std::vector<CGRect> out;
  for (const auto& r : occludingRects(w)) {
    CGRect i = r.intersection(crop);
    if (i.isEmpty()) continue;
    // With a crop starting at (100, 100) and scale 2, a card at (120, 110) of 200x80 lying inside
    // it becomes (10, 5) of 100x40.
    out.emplace_back((i.minX() - crop.minX()) / s, (i.minY() - crop.minY()) / s, i.width() / s,
                     i.height() / s);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

CoherenceMaskPath cardMaskPath(const std::vector<CGRect>& cards, CGFloat radius,
                               const std::optional<std::vector<CGRect>>& visible) {
  CoherenceMaskPath path;
  for (const auto& c : cards) {
    if (!(c.width() > 0 && c.height() > 0)) continue;
    // Limits the radius to half the shorter side so that opposite corners cannot overlap: a 40x20
    // card asked for 14 gets 10.
    CGFloat r = std::max<CGFloat>(0, std::min({radius, c.width() / 2, c.height() / 2}));
    path.shapes.push_back({c.standardized(), r});
  }
  path.clip = visible;
  return path;
}

}  // namespace CoherenceToast

// Only ids in created get a time, so other windows are never pending. An id reported as created
// again starts its delay anew.
void CoherenceReveal::update(const std::set<int64_t>& ids, const std::set<int64_t>& created,
                             double now) {
  std::erase_if(firstSeen_, [&](const auto& e) { return !ids.count(e.first); });
  for (int64_t id : created) firstSeen_[id] = now;
}

std::set<int64_t> CoherenceReveal::pending(double now) const {
  std::set<int64_t> out;
  for (const auto& [id, t] : firstSeen_)
    if (now - t < delay) out.insert(id);
  return out;
}

// Gives the earliest moment a pending window falls due, or nothing when none is pending. With
// delay 0.5 and windows seen at 1.0 and 1.25, a call at 1.25 returns 1.5; at 1.5 the first is no
// longer pending and the answer is 1.75.
std::optional<double> CoherenceReveal::nextCheck(double now) const {
  std::optional<double> best;
  for (const auto& [id, t] : firstSeen_)
    if (now - t < delay && (!best || t + delay < *best)) best = t + delay;
  return best;
}

std::optional<double> CoherenceReveal::seen(int64_t id) const {
  auto it = firstSeen_.find(id);
  if (it == firstSeen_.end()) return std::nullopt;
  return it->second;
}

}  // namespace davoz
