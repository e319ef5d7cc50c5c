/*
 * Maps Mac screens, measured in points with y growing upward, onto one guest surface in pixels
 * with y growing downward. make keeps the usable screens and unites their frames, target proposes
 * a surface size for that union, and geometry derives the scale from a surface size. The rectangle
 * and lookup methods take that geometry, so it should come from the same layout. relocate goes
 * through Mac points to carry a window from one layout to another. The placement functions at the
 * end work in guest pixels alone, on lists such as guestScreens returns.
 */
#include "vmm/seamless/CoherenceDisplayLayout.h"

#include <algorithm>
#include <cmath>

namespace davoz {

namespace {

// One NaN or infinite value would spread through the union into each later conversion, so make
// drops such a screen.
bool finiteRect(const CGRect& r) {
  return std::isfinite(r.origin.x) && std::isfinite(r.origin.y) && std::isfinite(r.size.width) &&
         std::isfinite(r.size.height);
}

double area(const CGRect& r) { return r.isEmpty() ? 0 : r.width() * r.height(); }

enum class Rule { nearest, inward };

// Edges are converted, not sizes, so two screens that share an edge get the same pixel for it
// under nearest. The vertical axis flips: with a visible top at 900 and scale 2, a strip from 800
// to 900 becomes guest rows 0 to 200.
CoherencePixelRect convert(const CGRect& r, const CoherenceGeometry& g, Rule rule) {
  const double s = g.scale;
  double left = (r.minX() - g.visible.minX()) * s, top = (g.visible.maxY() - r.maxY()) * s;
  double right = (r.maxX() - g.visible.minX()) * s, bottom = (g.visible.maxY() - r.minY()) * s;
  double x0, y0, x1, y1;
  if (rule == Rule::nearest) {
    x0 = std::round(left), y0 = std::round(top), x1 = std::round(right), y1 = std::round(bottom);
  } else {
    // Inward rounding keeps the result inside the area. The 0.01 slack absorbs floating-point
    // noise: a left edge of 100.000001 stays 100 instead of costing a pixel.
    x0 = std::ceil(left - 0.01), y0 = std::ceil(top - 0.01);
    x1 = std::floor(right + 0.01), y1 = std::floor(bottom + 0.01);
  }
  double W = double(g.guestW), H = double(g.guestH);
  // Each far edge is clamped with the near edge as its lower bound, so sizes cannot go negative
  // and a rectangle wholly outside the surface collapses to zero width or height.
  x0 = std::clamp(x0, 0.0, W);
  x1 = std::clamp(x1, x0, W);
  y0 = std::clamp(y0, 0.0, H);
  y1 = std::clamp(y1, y0, H);
  return CoherencePixelRect(int64_t(x0), int64_t(y0), int64_t(x1 - x0), int64_t(y1 - y0));
}

// Undoes the flip without rounding: the guest bottom edge, y + height, becomes the Mac minY.
CGRect toMac(const CoherencePixelRect& r, const CoherenceGeometry& g) {
  return CGRect(g.visible.minX() + double(r.x) / g.scale,
                g.visible.maxY() - double(r.y + r.height) / g.scale, double(r.width) / g.scale,
                double(r.height) / g.scale);
}

// Shrinks r only where it exceeds b, then slides it inside. Vertically the top edge, maxY, is
// placed: in b from 0 to 900, a rectangle from -100 to 200 keeps its height of 300 and ends up at
// 0 to 300.
CGRect fit(const CGRect& r, const CGRect& b) {
  double width = std::min(b.width(), r.width()), height = std::min(b.height(), r.height());
  double x = std::min(b.maxX() - width, std::max(r.minX(), b.minX()));
  double top = std::max(r.maxY(), b.minY() + height);
  if (top > b.maxY()) top = b.maxY();
  return CGRect(x, top - height, width, height);
}

int64_t overlapArea(const CoherencePixelRect& a, const CoherencePixelRect& b) {
  int64_t w = std::min(a.maxX(), b.maxX()) - std::max(a.x, b.x);
  int64_t h = std::min(a.maxY(), b.maxY()) - std::max(a.y, b.y);
  // Both signs are tested because two negative extents would multiply into a positive area.
  return w > 0 && h > 0 ? w * h : 0;
}

}  // namespace

CoherenceScreen::CoherenceScreen(uint32_t id, CGRect frame, std::optional<CGRect> visible,
                                 CGFloat scale)
    : id(id), frame(frame), scale(std::isfinite(scale) && scale > 0 ? scale : 1) {
  CGRect v = visible ? *visible : frame;
  CGRect i = v.intersection(frame);
  // A visible area that misses the frame is replaced by the whole frame. The explicit this is
  // needed because the parameter has the same name.
  this->visible = !i.isNull() && i.width() > 0 && i.height() > 0 ? i : frame;
}

// The pixel limit can bind before the side limit: at the full 8192 width, only 3840 rows fit.
const CoherenceDisplayLimits CoherenceDisplayLimits::vdisplay{8192, 31457280};

std::optional<CoherenceDisplayLayout> CoherenceDisplayLayout::make(
    const std::vector<CoherenceScreen>& screens) {
  CoherenceDisplayLayout layout;
  // The null rectangle is neutral in a union; starting from a zero rectangle could pull the origin
  // into the bounds.
  layout.bounds_ = CGRect::null();
  for (const auto& s : screens) {
    // Skipped screens leave no gap, so indexes used by this class refer to screens(), not to
    // positions in the caller's list.
    if (!finiteRect(s.frame) || !(s.frame.width() >= 1) || !(s.frame.height() >= 1)) continue;
    layout.screens_.push_back(s);
    layout.bounds_ = layout.bounds_.unionWith(s.frame);
  }
  if (layout.screens_.empty()) return std::nullopt;
  return layout;
}

CGFloat CoherenceDisplayLayout::maxScale() const {
  if (screens_.empty()) return 1;
  CGFloat m = screens_[0].scale;
  for (const auto& s : screens_) m = std::max(m, s.scale);
  return m;
}

// Tries the sharpest screen's scale, then 1, then the largest scale within the limits. With
// vdisplay, a 5000 x 2000 union at scale 2 would be 10000 wide and fails, so scale 1 is taken.
std::optional<CoherenceDisplayLayout::Target> CoherenceDisplayLayout::target(
    const CoherenceDisplayLimits& limits) const {
  const double W = bounds_.width(), H = bounds_.height();
  auto accept = [&](double s) -> std::optional<Target> {
    double w = std::floor(W * s), h = std::floor(H * s);
    // Checked before the casts, since converting an out-of-range double to an integer is
    // undefined. It also keeps the pixel product within 64 bits.
    if (!std::isfinite(w) || !std::isfinite(h) || !(w < 2147483647.0) || !(h < 2147483647.0))
      return std::nullopt;
    int64_t width = int64_t(w), height = int64_t(h);
    // Width drops to a multiple of 8 and height to an even number before the limits are tested, so
    // 1366 becomes 1360.
    width -= width % 8;
    height -= height % 2;
    if (width >= 320 && height >= 200 && width <= limits.maxSide && height <= limits.maxSide &&
        width * height <= limits.maxPixels)
      return Target{width, height, s};
    return std::nullopt;
  };
  std::vector<double> candidates{maxScale()};
  if (maxScale() > 1) candidates.push_back(1);
  for (double s : candidates)
    if (auto t = accept(s)) return t;
  // The smallest of three ratios satisfies all the limits. For a 10000 x 2000 union under
  // vdisplay, the width decides with 0.8192.
  double s = std::min({std::sqrt(double(limits.maxPixels) / (W * H)), double(limits.maxSide) / H,
                       double(limits.maxSide) / W});
  if (!std::isfinite(s) || !(s > 0)) return std::nullopt;
  if (auto t = accept(s)) return t;
  // One retry at 1 percent less covers floating-point error that lifts the first result just over
  // a limit. A result that is too small still yields nothing.
  return accept(s * 0.99);
}

CoherenceGeometry CoherenceDisplayLayout::geometry(int64_t surfaceW, int64_t surfaceH) const {
  int64_t w = std::max<int64_t>(surfaceW, 1), h = std::max<int64_t>(surfaceH, 1);
  // The two ratios differ slightly once target has trimmed the sides. The larger one fills the
  // surface: 1366 x 768 points on 1360 x 768 pixels gives scale 1, and convert clamps the last six
  // columns.
  double s = std::max(double(w) / bounds_.width(), double(h) / bounds_.height());
  if (!std::isfinite(s) || !(s > 0)) s = 1;
  return CoherenceGeometry(bounds_, s, w, h);
}

CoherencePixelRect CoherenceDisplayLayout::frameRect(size_t index, const CoherenceGeometry& g) const {
  return convert(screens_.at(index).frame, g, Rule::nearest);
}

CoherencePixelRect CoherenceDisplayLayout::workRect(size_t index, const CoherenceGeometry& g,
                                                    bool reserve) const {
  const auto& s = screens_.at(index);
  auto r = convert(reserve ? s.visible : s.frame, g, Rule::inward);
  // An area that vanishes when rounded inward is replaced by the full frame, so a sliver of usable
  // space does not produce an empty work area.
  if (r.width == 0 || r.height == 0) return convert(s.frame, g, Rule::nearest);
  return r;
}

// Only screen 0 counts, but the insets run to the edges of the whole guest display. If its work
// area ends at 1000 on a 3000-pixel surface, right is 2000, other screens included.
CoherenceInsets CoherenceDisplayLayout::workInsets(const CoherenceGeometry& g, bool reserve) const {
  auto w = workRect(0, g, reserve);
  CoherenceInsets in;
  in.left = w.x;
  in.top = w.y;
  in.right = std::max<int64_t>(0, g.guestW - (w.x + w.width));
  in.bottom = std::max<int64_t>(0, g.guestH - (w.y + w.height));
  return in;
}

std::vector<CoherenceGuestScreen> CoherenceDisplayLayout::guestScreens(const CoherenceGeometry& g,
                                                                       bool reserve) const {
  std::vector<CoherenceGuestScreen> out;
  for (size_t i = 0; i < screens_.size(); ++i)
    out.push_back({frameRect(i, g), workRect(i, g, reserve)});
  return out;
}

size_t CoherenceDisplayLayout::screenIndex(const CoherencePixelRect& guest,
                                           const CoherenceGeometry& g) const {
  CoherencePixelRect r = guest;
  // A zero-sized window is widened to one pixel, as it could not overlap a screen otherwise.
  r.width = std::max<int64_t>(r.width, 1);
  r.height = std::max<int64_t>(r.height, 1);
  return screenIndex(toMac(r, g));
}

size_t CoherenceDisplayLayout::screenIndex(const CGRect& mac) const {
  std::optional<size_t> best;
  double bestArea = 0;
  for (size_t i = 0; i < screens_.size(); ++i) {
    double a = area(screens_[i].frame.intersection(mac));
    // The strict comparison leaves ties with the earlier screen.
    if (a > 0 && a > bestArea) best = i, bestArea = a;
  }
  if (best) return *best;
  if (screens_.size() < 2) return 0;
  double cx = mac.midX(), cy = mac.midY();
  size_t nearest = 0;
  double bestDistance = 0;
  for (size_t i = 0; i < screens_.size(); ++i) {
    const CGRect& f = screens_[i].frame;
    // Distance runs from the window's centre to the nearest point of the frame and is 0 inside it.
    // A centre at 1200 beside a frame ending at 1000 gives dx 200.
    double dx = std::max({f.minX() - cx, 0.0, cx - f.maxX()});
    double dy = std::max({f.minY() - cy, 0.0, cy - f.maxY()});
    double d = std::sqrt(dx * dx + dy * dy);
    if (i == 0 || d < bestDistance) nearest = i, bestDistance = d;
  }
  return nearest;
}

std::optional<size_t> CoherenceDisplayLayout::fullscreenScreen(const CoherencePixelRect& guest,
                                                               const CoherenceGeometry& g,
                                                               int64_t t) const {
  int64_t x = guest.x, y = guest.y, right = guest.maxX(), bottom = guest.maxY();
  // Covering the entire surface reports screen 0 at once, whatever the layout.
  if (x <= t && y <= t && right >= g.guestW - t && bottom >= g.guestH - t) return 0;
  std::optional<size_t> best;
  int64_t bestArea = -1;
  for (size_t i = 0; i < screens_.size(); ++i) {
    auto f = frameRect(i, g);
    // The test is one-sided: a window may reach past the screen but may fall short by at most t on
    // each edge. If it covers several screens, the largest overlap wins.
    if (x <= f.x + t && y <= f.y + t && right >= f.maxX() - t && bottom >= f.maxY() - t) {
      int64_t a = overlapArea(f, guest);
      if (a > bestArea) best = i, bestArea = a;
    }
  }
  return best;
}

CoherencePixelRect CoherenceDisplayLayout::relocate(const CoherencePixelRect& rect,
                                                    const CoherenceDisplayLayout& from,
                                                    const CoherenceGeometry& fromGeometry,
                                                    const CoherenceDisplayLayout& to,
                                                    const CoherenceGeometry& toGeometry) {
  CGRect m = toMac(rect, fromGeometry);
  const CoherenceScreen& src = from.screens_[from.screenIndex(m)];
  const CoherenceScreen* dst = nullptr;
  // Matching goes by id because a screen's index can change between layouts.
  for (const auto& s : to.screens_)
    if (s.id == src.id) {
      dst = &s;
      break;
    }
  CGRect placed;
  if (dst) {
    // The window keeps its offset from the screen's origin. It is fitted only if the screen
    // changed size, so one hanging partly off an unchanged screen stays that way.
    placed = CGRect(m.minX() + dst->frame.minX() - src.frame.minX(),
                    m.minY() + dst->frame.minY() - src.frame.minY(), m.width(), m.height());
    if (dst->frame.width() != src.frame.width() || dst->frame.height() != src.frame.height())
      placed = fit(placed, dst->visible);
  } else {
    // When the old screen is gone, the left and top distances within its visible area carry over
    // to the first screen: 50 points below the old top becomes 50 below the new one, before
    // fitting. Index 0 exists because make refuses an empty layout.
    const CoherenceScreen& first = to.screens_[0];
    double x = m.minX() - src.visible.minX() + first.visible.minX();
    double y = first.visible.maxY() - (src.visible.maxY() - m.maxY()) - m.height();
    placed = fit(CGRect(x, y, m.width(), m.height()), first.visible);
  }
  return toGeometry.guestRect(placed);
}

namespace CoherenceWorkArea {

CoherenceInsets insets(const CGRect& frame, const CGRect& visible, int64_t guestW, int64_t guestH,
                       bool reserve) {
  CoherenceInsets zero;
  if (!reserve || !(frame.width() > 0) || !(frame.height() > 0) || guestW <= 0 || guestH <= 0)
    return zero;
  CGRect r = visible.intersection(frame);
  if (r.isNull() || !(r.width() > 0) || !(r.height() > 0)) return zero;
  double sx = double(guestW) / frame.width(), sy = double(guestH) / frame.height();
  // Rounds up so the guest area stays clear of the reserved strip: 25 points at 1.5 are 37.5,
  // reserved as 38.
  auto up = [](double v) { return std::max<int64_t>(0, int64_t(std::ceil(v - 0.01))); };
  CoherenceInsets in;
  in.left = up(sx * (r.minX() - frame.minX()));
  in.top = up(sy * (frame.maxY() - r.maxY()));
  in.right = up(sx * (frame.maxX() - r.maxX()));
  in.bottom = up(sy * (r.minY() - frame.minY()));
  // A pair of insets taking more than half the guest is dropped as a whole: 300 and 250 of 1000
  // both become 0.
  if (in.left + in.right > guestW / 2) in.left = in.right = 0;
  if (in.top + in.bottom > guestH / 2) in.top = in.bottom = 0;
  return in;
}

// Oversized insets still leave at least one pixel each way.
CoherencePixelRect workRect(int64_t guestW, int64_t guestH, const CoherenceInsets& in) {
  return CoherencePixelRect(in.left, in.top, std::max<int64_t>(1, guestW - in.left - in.right),
                            std::max<int64_t>(1, guestH - in.top - in.bottom));
}

}  // namespace CoherenceWorkArea

namespace CoherencePlacement {

std::string toString(Decision::Reason reason) {
  switch (reason) {
    case Decision::Reason::nudge: return "it";
    case Decision::Reason::center: return "ortala";
    case Decision::Reason::cascade: return "basamak";
  }
  return "";
}

std::optional<Decision::Reason> parseReason(const std::string& raw) {
  // A reason missing from this list could be written by toString but not read back.
  for (auto r : {Decision::Reason::nudge, Decision::Reason::center, Decision::Reason::cascade})
    if (toString(r) == raw) return r;
  return std::nullopt;
}

// Gives nothing when no screen overlaps, unlike screenIndex, which falls back to the nearest.
std::optional<size_t> screenOf(const std::vector<CoherenceGuestScreen>& screens,
                               const CoherencePixelRect& rect) {
  std::optional<size_t> best;
  int64_t bestArea = 0;
  for (size_t i = 0; i < screens.size(); ++i) {
    int64_t a = overlapArea(screens[i].frame, rect);
    if (a > bestArea) best = i, bestArea = a;
  }
  return best;
}

// The active window's screen comes first, then the cursor's, then 0. The 0 also comes back for an
// empty list, so check that before indexing.
size_t pickScreen(const std::vector<CoherenceGuestScreen>& screens,
                  const std::optional<CoherencePixelRect>& active,
                  const std::optional<std::pair<int64_t, int64_t>>& cursor) {
  if (active)
    if (auto s = screenOf(screens, *active)) return *s;
  if (cursor) {
    for (size_t i = 0; i < screens.size(); ++i) {
      const auto& f = screens[i].frame;
      if (cursor->first >= f.x && cursor->first < f.maxX() && cursor->second >= f.y &&
          cursor->second < f.maxY())
        return i;
    }
  }
  return 0;
}

// An empty result means there is nothing to move: the input is unusable, or the window already
// fits one work area within the tolerance.
std::optional<Decision> decide(const CoherencePixelRect& window,
                               const std::vector<CoherenceGuestScreen>& screens, int64_t preferred,
                               const std::vector<CoherencePixelRect>& recent) {
  if (screens.empty() || window.width <= 0 || window.height <= 0) return std::nullopt;
  for (const auto& s : screens) {
    const auto& w = s.work;
    if (window.x >= w.x - tolerance && window.y >= w.y - tolerance &&
        window.maxX() <= w.maxX() + tolerance && window.maxY() <= w.maxY() + tolerance)
      return std::nullopt;
  }
  std::vector<size_t> meeting;
  for (size_t i = 0; i < screens.size(); ++i)
    if (overlapArea(screens[i].frame, window) > 0) meeting.push_back(i);
  // Touching exactly one screen means a minimal shift there: with work from 0 to 1000, a 300-wide
  // window at 900 moves to 700. Touching none or several leads to centring on the preferred
  // screen.
  if (meeting.size() == 1) {
    const auto& w = screens[meeting[0]].work;
    int64_t width = std::min(w.width, window.width), height = std::min(w.height, window.height);
    int64_t x = std::min(w.maxX() - width, std::max(window.x, w.x));
    int64_t y = std::min(w.maxY() - height, std::max(window.y, w.y));
    return Decision{CoherencePixelRect(x, y, width, height), meeting[0], Decision::Reason::nudge};
  }
  // The sign is tested before the cast, since a negative value would turn into a huge index.
  size_t screen = preferred >= 0 && size_t(preferred) < screens.size() ? size_t(preferred) : 0;
  const auto& w = screens[screen].work;
  int64_t width = std::min(w.width, window.width), height = std::min(w.height, window.height);
  int64_t cx = w.x + (w.width - width) / 2, cy = w.y + (w.height - height) / 2;
  int64_t x = cx, y = cy;
  if (!recent.empty()) {
    auto collides = [&](int64_t px, int64_t py) {
      return std::any_of(recent.begin(), recent.end(), [&](const CoherencePixelRect& r) {
        return std::llabs(r.x - px) <= 8 && std::llabs(r.y - py) <= 8;
      });
    };
    int moves = 0;
    // Steps diagonally while a recent window lies within 8 pixels on both axes, so 100,100 becomes
    // 132,132. Leaving the work area returns to the centre even if it is occupied, and 16 steps
    // end the search wherever it stands.
    while (collides(x, y)) {
      x += cascadeStep;
      y += cascadeStep;
      ++moves;
      if (x + width > w.maxX() || y + height > w.maxY()) {
        x = cx, y = cy;
        break;
      }
      if (moves == 16) break;
    }
  }
  auto reason = x == cx && y == cy ? Decision::Reason::center : Decision::Reason::cascade;
  return Decision{CoherencePixelRect(x, y, width, height), screen, reason};
}

}  // namespace CoherencePlacement

}  // namespace davoz
