/*
 * Judges a press in two layers. The rule at the end looks at the compositor's rectangles first
 * and, where they give no answer, asks the guess object, which tests a band near the window's top.
 * Spots taught earlier override that band; they sit in two maps keyed by lowercased process name,
 * written through teach and read with bad before ok. Spots are distances from the window's edges,
 * and tolerances grow with the display scale.
 */
#include "vmm/seamless/CoherenceCaption.h"

#include <algorithm>
#include <cmath>

#include "vmm/seamless/CoherenceText.h"

namespace davoz {

namespace {

// Windows without a process name share one key, so a spot taught on one applies to the others.
// Lowercasing also matters for tabApps, whose default entries are lower case.
std::string key(const std::optional<std::string>& process) {
  return process ? CoherenceText::lowercased(*process) : std::string();
}

// The value is a percentage: 150 gives 1.5, and an absent one counts as 100.
double scaleOf(std::optional<int64_t> dpi) { return dpi ? double(*dpi) / 100.0 : 1.0; }

bool anyNear(const std::map<std::string, std::vector<CoherenceCaptionGuess::Spot>>& map,
             const std::string& k, const CoherenceCaptionGuess::Spot& s, double r) {
  auto it = map.find(k);
  if (it == map.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [&](const auto& o) { return o.near(s, r); });
}

// Half-open: x = 10 with width 5 covers 10 to 14, so touching rectangles never both claim a pixel.
bool containsPoint(const CoherencePixelRect& r, int64_t x, int64_t y) {
  return r.x <= x && x < r.x + r.width && r.y <= y && y < r.y + r.height;
}

}  // namespace

// The height must match, but only one horizontal distance has to. A spot 400 from the left of a
// window still matches after the window is widened, and one near the right edge stays matched by
// fromRight.
bool CoherenceCaptionGuess::Spot::near(const Spot& o, double r) const {
  return std::fabs(double(y - o.y)) <= r &&
         (std::fabs(double(fromLeft - o.fromLeft)) <= r || std::fabs(double(fromRight - o.fromRight)) <= r);
}

CoherenceCaptionGuess::Verdict CoherenceCaptionGuess::verdict(
    const std::optional<std::string>& process, const Spot& local, int64_t height,
    std::optional<int64_t> dpi, bool maximized) const {
  const std::string k = key(process);
  const double s = scaleOf(dpi), r = s * radius;
  // fromRight is the width minus x, so a press just past the right edge gives 0 and is refused
  // here.
  if (maximized || local.fromLeft < 0 || local.fromRight < 1 || local.y < 0 || local.y >= height)
    return Verdict::no;
  // A rejected spot wins where both lists reach the same point, which can happen between two
  // taught spots.
  if (anyNear(bad, k, local, r)) return Verdict::no;
  if (anyNear(ok, k, local, r)) return Verdict::learned;
  // These processes get no band, so only a confirmed spot can make a press count.
  if (tabApps.count(k)) return Verdict::no;
  const double y = double(local.y);
  if (y < s * bandTop) return Verdict::no;
  // With the defaults at 150 percent the band is y from 9 to below 45, in a window taller than 90,
  // at least 34 percent of the width from the left and 225 pixels from the right.
  if (y < s * bandBottom && 2 * s * bandBottom < double(height) &&
      leftFraction * double(local.fromLeft + local.fromRight) <= double(local.fromLeft) &&
      s * buttonsWidth <= double(local.fromRight))
    return Verdict::band;
  return Verdict::no;
}

// An empty result means nothing was taught nearby, which callers must keep apart from false, a
// remembered rejection.
std::optional<bool> CoherenceCaptionGuess::learned(const std::optional<std::string>& process,
                                                   const Spot& local,
                                                   std::optional<int64_t> dpi) const {
  const std::string k = key(process);
  const double r = scaleOf(dpi) * radius;
  if (anyNear(bad, k, local, r)) return false;
  if (anyNear(ok, k, local, r)) return true;
  return std::nullopt;
}

void CoherenceCaptionGuess::teach(std::map<std::string, std::vector<Spot>>& into,
                                  std::map<std::string, std::vector<Spot>>& from,
                                  const std::optional<std::string>& process, const Spot& local,
                                  std::optional<int64_t> dpi) {
  const std::string k = key(process);
  const double r = scaleOf(dpi) * radius;
  // The newest lesson wins: contradicting spots within the radius leave the other map first.
  if (auto it = from.find(k); it != from.end())
    std::erase_if(it->second, [&](const Spot& o) { return o.near(local, r); });
  auto& list = into[k];
  if (std::any_of(list.begin(), list.end(), [&](const Spot& o) { return o.near(local, r / 2); }))
    return;
  // New spots go to the end, so trimming drops the oldest. A maxSpots of 0 or less leaves the list
  // empty.
  list.push_back(local);
  while (int64_t(list.size()) > std::max<int64_t>(maxSpots, 0)) list.erase(list.begin());
}

void CoherenceCaptionGuess::confirmed(const std::optional<std::string>& process, const Spot& local,
                                      std::optional<int64_t> dpi) {
  teach(ok, bad, process, local, dpi);
}

void CoherenceCaptionGuess::rejected(const std::optional<std::string>& process, const Spot& local,
                                     std::optional<int64_t> dpi) {
  teach(bad, ok, process, local, dpi);
}

namespace CoherenceCaptionRule {

std::pair<CoherenceCaptionGuess::Verdict, Source> verdict(const GuestWindowInfo& w, int64_t px,
                                                          int64_t py, std::optional<int64_t> dpi,
                                                          const CoherenceCaptionGuess& guess,
                                                          bool useDWM) {
  using V = CoherenceCaptionGuess::Verdict;
  const CoherenceCaptionGuess::Spot local{px - w.x, w.width - (px - w.x), py - w.y};
  const bool maximized = w.state == GuestWindowState::maximized;
  if (useDWM && w.dwm && (w.dwm->caption || w.dwm->buttons)) {
    const auto& dwm = *w.dwm;
    // Caption and button rectangles are tested relative to the compositor's frame, whereas local
    // is relative to the window rectangle; the two origins may differ, so they must not be mixed.
    const int64_t lx = px - dwm.frame.x, ly = py - dwm.frame.y;
    if (px < w.x || py < w.y || px >= w.x + w.width || py >= w.y + w.height || maximized)
      return {V::no, Source::dwm};
    if (dwm.buttons && containsPoint(*dwm.buttons, lx, ly)) return {V::no, Source::dwm};
    if (dwm.caption) {
      // A list that is present but empty is a final no, while an absent list goes on to the guess.
      if (dwm.caption->empty()) return {V::no, Source::dwm};
      for (const auto& c : *dwm.caption) {
        if (!containsPoint(c, lx, ly)) continue;
        // A taught rejection overrules even a hit on a caption rectangle.
        auto l = guess.learned(w.process, local, dpi);
        if (!l) return {V::caption, Source::dwm};
        return {*l ? V::learned : V::no, Source::dwm};
      }
      double widths = 0;
      for (const auto& c : *dwm.caption) widths += double(std::max<int64_t>(c.width, 0));
      // A miss is believed only if the rectangles span enough of the frame. At 1000 wide, widths
      // 60 and 80 make 140, under the 150 needed, so the guess decides.
      if (widths >= minCaptionCoverage * double(dwm.frame.width)) return {V::no, Source::dwm};
    }
    V v = guess.verdict(w.process, local, w.height, dpi, false);
    // The band may not reach below the buttons; a learned spot there still stands.
    if (v == V::band && dwm.buttons && ly >= dwm.buttons->y + dwm.buttons->height)
      return {V::no, Source::fallback};
    return {v, Source::fallback};
  }
  return {guess.verdict(w.process, local, w.height, dpi, maximized), Source::fallback};
}

}  // namespace CoherenceCaptionRule

}  // namespace davoz
