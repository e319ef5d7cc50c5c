/*
 * Computes window frames on whole points around a fractional surface, and maps a guest window that
 * fills or halves a monitor's work area onto the same part of the Mac screen. The snap side works
 * per axis: classify names the part a span covers in the guest, and layout builds that part on the
 * Mac. The functions keep no state.
 */
#include "vmm/seamless/CoherenceAppearance.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace davoz {

namespace CoherenceAppearance {

Placement placement(const CGRect& e) {
  // Absorbs rounding noise: without it a right edge at 100.0000000001 would round up to 101 and
  // widen the window by a point.
  const double slack = 0.000001;
  double x0 = std::floor(e.minX() + slack), y0 = std::floor(e.minY() + slack);
  double x1 = std::ceil(e.maxX() - slack), y1 = std::ceil(e.maxY() - slack);
  // The window is at least one point in each direction. For x 10.5 and width 100 it spans 10 to
  // 111, and the surface starts 0.5 inside it.
  CGRect window(x0, y0, std::max(x1, x0 + 1) - x0, std::max(y1, y0 + 1) - y0);
  CGRect surface(e.minX() - x0, e.minY() - y0, e.width(), e.height());
  return {window, surface};
}

bool isPixelExact(const CGRect& e, CGFloat guestScale, CGFloat backing) {
  // Written as a negated comparison so that NaN is rejected too.
  if (!(std::fabs(guestScale - backing) < 0.01)) return false;
  for (double v : {e.minX(), e.minY(), e.width(), e.height()}) {
    // 10.5 points at a backing scale of 2 is pixel 21 and passes, but at scale 1 it falls between
    // pixels.
    double scaled = v * backing;
    if (!(std::fabs(scaled - std::round(scaled)) <= 0.01)) return false;
  }
  return true;
}

}  // namespace CoherenceAppearance

namespace CoherenceSnap {

namespace {

enum class Span { none, full, first, second };

bool meets(int64_t a, int64_t b) { return std::llabs(a - b) <= tolerance; }

// Full is tested first, so in a very small area, where the middle lies within the tolerance of an
// edge, a full span is not taken for a half.
Span classify(int64_t v0, int64_t vLen, int64_t w0, int64_t wLen) {
  int64_t v1 = v0 + vLen, w1 = w0 + wLen, mid = w0 + wLen / 2;
  bool startMeets = meets(v0, w0), endMeets = meets(v1, w1);
  if (startMeets && endMeets) return Span::full;
  if (startMeets && meets(v1, mid)) return Span::first;
  if (endMeets && meets(v0, mid)) return Span::second;
  return Span::none;
}

// Start and length of a span laid out in [s0, s0 + sLen).
std::pair<int64_t, int64_t> layout(Span span, int64_t s0, int64_t sLen) {
  int64_t mid = s0 + sLen / 2;
  switch (span) {
    case Span::first: return {s0, mid - s0};
    // The second half takes the odd pixel: a length of 101 splits into 50 and 51, leaving no gap.
    case Span::second: return {mid, s0 + sLen - mid};
    default: return {s0, sLen};
  }
}

}  // namespace

std::string toString(Kind k) {
  switch (k) {
    case Kind::none: return "None";
    case Kind::max: return "Max";
    case Kind::left: return "Left";
    case Kind::right: return "Right";
    case Kind::quarter: return "Quarter";
    case Kind::vertMax: return "VertMax";
  }
  return "";
}

std::optional<Kind> parseKind(const std::string& raw) {
  for (auto k : {Kind::none, Kind::max, Kind::left, Kind::right, Kind::quarter, Kind::vertMax})
    if (toString(k) == raw) return k;
  return std::nullopt;
}

std::pair<Kind, CoherencePixelRect> decide(const CoherencePixelRect& visible, bool zoomed,
                                           bool arranged,
                                           const std::vector<CoherencePixelRect>& monWorks,
                                           const CoherencePixelRect& S) {
  if (S.width < 1 || S.height < 1) return {Kind::none, visible};
  // A zoomed window fills the screen without a look at the guest's work areas.
  if (zoomed) return {Kind::max, S};
  for (const auto& W : monWorks) {
    if (W.width < 1 || W.height < 1) continue;
    Span h = classify(visible.x, visible.width, W.x, W.width);
    Span v = classify(visible.y, visible.height, W.y, W.height);
    Kind kind;
    if (v == Span::full) {
      // Full height with no match across still counts, as vertMax.
      kind = h == Span::full ? Kind::max : h == Span::first ? Kind::left
             : h == Span::second ? Kind::right : Kind::vertMax;
    } else if (v != Span::none && h != Span::none) {
      // This also covers a full-width half of the height. It is named a quarter, but layout keeps
      // its full width.
      kind = Kind::quarter;
    } else {
      continue;
    }
    // Without the arranged flag a matching rectangle may be chance, so just vertMax is accepted.
    // The search goes on with the next work area.
    if (!arranged && kind != Kind::vertMax) continue;
    int64_t x, width;
    if (kind == Kind::vertMax) {
      // The width is capped first so that the clamp has a valid range. With a screen from 0 to
      // 1000, a window at 900 that is 300 wide moves to 700.
      width = std::min(visible.width, S.width);
      x = std::min(std::max(visible.x, S.x), S.x + S.width - width);
    } else {
      std::tie(x, width) = layout(h, S.x, S.width);
    }
    auto [y, height] = layout(v, S.y, S.height);
    return {kind, CoherencePixelRect(x, y, width, height)};
  }
  return {Kind::none, visible};
}

}  // namespace CoherenceSnap

}  // namespace davoz
