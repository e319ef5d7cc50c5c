/*
 * Decides for each window which rectangle to show while the guest catches up with a move.
 * resolve() queues every new target as a pending entry, subtracts the logged dirty rectangles from
 * its uncovered area, and commits the newest entry that is covered, has used up its grace or has
 * timed out. Frames that decide a commit also teach the window's shadow widths, which set how far
 * later frames must reach past the edges that move outward. The caller passes the time in and uses
 * nextCheck() to learn when time alone could change the answer.
 */
#include "vmm/seamless/CoherenceFrameSync.h"

#include <algorithm>
#include <cmath>

namespace davoz {

namespace {

using Rect = CoherenceFrameSync::Rect;

// Allows for rounding when a check runs exactly at since + grace, where now - since can come out
// slightly below the grace.
constexpr double kEpsilon = 0.000001;

// Widened before adding, so a rectangle near the int limit does not overflow.
int64_t right(const Rect& r) { return int64_t(r.x) + r.width; }
int64_t bottom(const Rect& r) { return int64_t(r.y) + r.height; }

Rect make(int64_t x, int64_t y, int64_t w, int64_t h) {
  return Rect{int(x), int(y), int(w), int(h)};
}

// Counts overlapping rectangles twice. It is used on what subtract() leaves of a single rectangle,
// and those pieces are disjoint, so the sum is the true area.
int64_t area(const std::vector<Rect>& list) {
  int64_t sum = 0;
  for (const auto& r : list) sum += int64_t(r.width) * r.height;
  return sum;
}

// Pieces of a outside b, appended to out.
void cut(const Rect& a, const Rect& b, std::vector<Rect>& out) {
  int64_t ix0 = std::max<int64_t>(a.x, b.x), ix1 = std::min(right(a), right(b));
  int64_t iy0 = std::max<int64_t>(a.y, b.y), iy1 = std::min(bottom(a), bottom(b));
  // Rectangles that merely share an edge do not overlap, and a is then kept whole.
  if (ix1 <= ix0 || iy1 <= iy0) {
    out.push_back(a);
    return;
  }
  // The top and bottom bands take the full width, and the side pieces only the height of the
  // overlap, so no piece overlaps another. Cutting 50x50 at (25,25) from 100x100 at the origin
  // gives two 100x25 bands and two 25x50 sides: 7500 pixels, which is 10000 less 2500.
  if (iy0 > a.y) out.push_back(make(a.x, a.y, a.width, iy0 - a.y));
  if (bottom(a) > iy1) out.push_back(make(a.x, iy1, a.width, bottom(a) - iy1));
  if (ix0 > a.x) out.push_back(make(a.x, iy0, ix0 - a.x, iy1 - iy0));
  if (right(a) > ix1) out.push_back(make(ix1, iy0, right(a) - ix1, iy1 - iy0));
}

bool overlaps(const Rect& a, const Rect& b) {
  return std::min(right(a), right(b)) > std::max<int64_t>(a.x, b.x) &&
         std::min(bottom(a), bottom(b)) > std::max<int64_t>(a.y, b.y);
}

bool positive(const Rect& r) { return r.width > 0 && r.height > 0; }

// The strip of depth g just outside one side of t, without the corners. With t.x at 100 and g at
// 32, side 0 spans x from 68 to 100.
Rect outerBand(const Rect& t, int side, int64_t g) {
  switch (side) {
    case 0: return make(t.x - g, t.y, g, t.height);
    case 1: return make(t.x, t.y - g, t.width, g);
    case 2: return make(right(t), t.y, g, t.height);
    default: return make(t.x, bottom(t), t.width, g);
  }
}

// Whether this side lies further out in t than in p. Growing a window counts as well as moving it:
// a move to the right makes only side 2 leading.
bool leading(const Rect& p, const Rect& t, int side) {
  switch (side) {
    case 0: return t.x < p.x;
    case 1: return t.y < p.y;
    case 2: return right(p) < right(t);
    default: return bottom(p) < bottom(t);
  }
}

// Tests position and size along the side's axis, so a purely horizontal move leaves top and bottom
// unchanged and still usable for learning.
bool axisChanged(const Rect& p, const Rect& t, int side) {
  if (side == 0 || side == 2) return t.x != p.x || t.width != p.width;
  return t.y != p.y || t.height != p.height;
}

bool reachMeets(const CoherenceFrameSync::Sides& reach, const CoherenceFrameSync::Sides& need) {
  for (int i = 0; i < 4; ++i)
    if (reach[i] < need[i]) return false;
  return true;
}

}  // namespace

// The log must not be null, as resolve() calls through it unchecked. The timeout is in the same
// unit as the times passed to resolve().
CoherenceFrameSync::CoherenceFrameSync(std::shared_ptr<VDisplayDirtyLog> log, double timeout)
    : timeout(timeout), log_(std::move(log)) {}

void CoherenceFrameSync::setGuestScale(std::optional<double> scale) {
  if (scale == guestScale_) return;
  guestScale_ = scale;
  // Widths are measured in pixels at the old scale and would mislead the new limits. Moves already
  // pending keep the need computed for them earlier.
  for (auto& [id, state] : states_) state.margins = Margins{};
}

std::vector<Rect> CoherenceFrameSync::subtract(std::vector<Rect> a, const std::vector<Rect>& b) {
  std::vector<Rect> next;
  for (const auto& cutter : b) {
    if (a.empty()) break;
    if (!positive(cutter)) continue;
    // Most cutters miss every piece: only then is the list rebuilt.
    auto hit = std::find_if(a.begin(), a.end(), [&](const Rect& p) { return overlaps(p, cutter); });
    if (hit == a.end()) continue;
    // Pieces before the first hit cannot overlap the cutter, so they are copied as they are. The
    // swap below hands the old buffer to the next round for reuse.
    next.assign(a.begin(), hit);
    for (auto it = hit; it != a.end(); ++it) cut(*it, cutter, next);
    a.swap(next);
  }
  return a;
}

bool CoherenceFrameSync::touches(const Rect& a, const std::vector<Rect>& b) {
  for (const auto& r : b)
    if (positive(r) && overlaps(a, r)) return true;
  return false;
}

std::vector<Rect> CoherenceFrameSync::taskbarBands(const std::vector<Rect>& screens) {
  std::vector<Rect> out;
  for (const auto& s : screens) {
    if (!positive(s)) continue;
    int64_t h = s.height, seven = 7 * h;
    // Seven percent of the screen height in whole numbers, held between 48 and 120: a height of
    // 600 gives 48, 1080 gives 75 and 2000 gives 120.
    int64_t band = seven < 4800 ? 48 : seven < 12100 ? seven / 100 : 120;
    int64_t bh = std::min(h, band);
    out.push_back(make(s.x, bottom(s) - bh, s.width, bh));
  }
  return out;
}

std::vector<Rect> CoherenceFrameSync::taskbarHidden(const std::optional<std::vector<Rect>>& real,
                                                    const std::vector<Rect>& screens) {
  // No list means the taskbar is unknown and is estimated. An empty list means nothing is hidden
  // and must not fall back to the estimate.
  if (!real) return taskbarBands(screens);
  std::vector<Rect> out;
  for (const auto& r : *real)
    if (positive(r)) out.push_back(r);
  return out;
}

// --- Shadow margins ---

CoherenceFrameSync::Limits CoherenceFrameSync::marginLimits(std::optional<double> scale) {
  Limits l;
  // The negated test also catches NaN. Without a usable scale only wide limits apply and expected
  // stays unset, so an untaught window gets no edge requirement.
  if (!scale || !(*scale > 0)) {
    for (int i = 0; i < 4; ++i) {
      l.lower[i] = defaultMargins[i] / 2;
      l.upper[i] = bandLimit;
    }
    return l;
  }
  Sides expected{};
  for (int i = 0; i < 4; ++i) {
    double e = std::round(double(defaultMargins[i]) * *scale);
    // At scale 2 the left side expects 64 and accepts 32 to 96. Capping before the conversion
    // keeps a huge scale from overflowing the integer.
    expected[i] = e >= double(bandLimit) ? bandLimit : int64_t(e);
    l.lower[i] = expected[i] > 3 ? expected[i] / 2 : 1;
    l.upper[i] = std::min(bandLimit, expected[i] + expected[i] / 2);
  }
  l.expected = expected;
  return l;
}

std::optional<CoherenceFrameSync::Sides> CoherenceFrameSync::estimatedMargins(
    const Margins& m, std::optional<double> scale) {
  // Checked before the samples, which stay stored while none is set and count again once a new
  // sample clears it.
  if (m.none) return Sides{0, 0, 0, 0};
  std::array<std::optional<int64_t>, 4> value;
  bool any = false;
  for (int i = 0; i < 4; ++i) {
    if (m.samples[i].empty()) continue;
    // Other drawing near the window can only widen a measured reach, so the smallest sample is the
    // closest to the shadow itself.
    value[i] = *std::min_element(m.samples[i].begin(), m.samples[i].end());
    any = true;
  }
  if (!any) return marginLimits(scale).expected;
  double ratio = 0;
  bool first = true;
  for (int i = 0; i < 4; ++i) {
    if (!value[i]) continue;
    double r = double(*value[i]) / double(defaultMargins[i]);
    if (first || r < ratio) ratio = r;
    first = false;
  }
  Sides out{};
  for (int i = 0; i < 4; ++i) {
    // A side without samples copies its horizontal opposite, or else scales its default by the
    // smallest known ratio. If only left is known, at 64, the ratio is 2: right becomes 64, top 54
    // and bottom 64.
    if (value[i]) {
      out[i] = *value[i];
    } else if ((i == 0 || i == 2) && value[2 - i]) {
      out[i] = *value[2 - i];
    } else {
      out[i] = int64_t(double(defaultMargins[i]) * ratio);
    }
  }
  return out;
}

CoherenceFrameSync::Sides CoherenceFrameSync::requiredReach(const Rect& t, const Rect& p,
                                                            const Sides& margins,
                                                            const std::optional<Rect>& bounds,
                                                            const std::vector<Rect>& hidden) {
  Sides need{0, 0, 0, 0};
  for (int side = 0; side < 4; ++side) {
    // Sides that stay or move inward need nothing, so the result keeps 0 there and reachMeets()
    // passes them.
    if (!leading(p, t, side)) continue;
    int64_t g = std::clamp<int64_t>(margins[side], 0, bandLimit);
    if (bounds) {
      const Rect& b = *bounds;
      int64_t room = side == 0   ? int64_t(t.x) - b.x
                     : side == 1 ? int64_t(t.y) - b.y
                     : side == 2 ? right(b) - right(t)
                                 : bottom(b) - bottom(t);
      // The reach is never asked to go past the bounds: with a margin of 32 and a right edge 20
      // short of the bound, 20 is needed. A target already outside needs 0.
      g = room < 0 ? 0 : std::min(room, g);
    }
    if (g == 0) continue;
    // One hidden rectangle touching the band drops the whole side, since drawing there may never
    // show up in the log.
    if (touches(outerBand(t, side, g), hidden)) continue;
    need[side] = g;
  }
  return need;
}

std::optional<CoherenceFrameSync::Sides> CoherenceFrameSync::measuredReach(
    const Rect& t, const std::vector<Rect>& rects) {
  Rect grown = make(int64_t(t.x) - bandLimit, int64_t(t.y) - bandLimit,
                    int64_t(t.width) + 2 * bandLimit, int64_t(t.height) + 2 * bandLimit);
  // Growing by the band can leave the int range when make() narrows it, which is why the grown
  // rectangle is tested too.
  if (!positive(grown) || !positive(t)) return std::nullopt;
  std::vector<Rect> near;
  for (const auto& r : rects)
    if (positive(r) && overlaps(r, grown)) near.push_back(r);
  if (near.empty()) return std::nullopt;
  // Rectangles whose overlaps with T add up to less than T cannot cover it.
  int64_t overlapSum = 0;
  for (const auto& r : near) {
    int64_t w = std::min(right(r), right(t)) - std::max<int64_t>(r.x, t.x);
    int64_t h = std::min(bottom(r), bottom(t)) - std::max<int64_t>(r.y, t.y);
    if (w > 0 && h > 0) overlapSum += w * h;
  }
  // The frame must cover the target by itself. A partial redraw says nothing about the shadow and
  // yields no measurement.
  if (overlapSum < int64_t(t.width) * t.height || !subtract({t}, near).empty()) return std::nullopt;
  int64_t minX = near[0].x, minY = near[0].y, maxX = right(near[0]), maxY = bottom(near[0]);
  for (const auto& r : near) {
    minX = std::min<int64_t>(minX, r.x);
    minY = std::min<int64_t>(minY, r.y);
    maxX = std::max(maxX, right(r));
    maxY = std::max(maxY, bottom(r));
  }
  // Measured from the box around all nearby rectangles. A target starting at x 100 with damage
  // starting at 68 has a left reach of 32. Full coverage of the target keeps each value at 0 or
  // more.
  return Sides{std::min(bandLimit, t.x - minX), std::min(bandLimit, t.y - minY),
               std::min(bandLimit, maxX - right(t)), std::min(bandLimit, maxY - bottom(t))};
}

CoherenceFrameSync::Margins CoherenceFrameSync::learnMargins(
    const Margins& margins, const Rect& t, const Rect& p, const Sides& reach, bool reachMet,
    const std::optional<Rect>& bounds, const std::vector<Rect>& hidden,
    std::optional<double> scale) {
  Limits limits = marginLimits(scale);
  Margins out = margins;
  bool accepted = false, low = false;
  for (int side = 0; side < 4; ++side) {
    if (bounds) {
      const Rect& b = *bounds;
      bool beyond = side == 0   ? int64_t(t.x) - bandLimit < b.x
                    : side == 1 ? int64_t(t.y) - bandLimit < b.y
                    : side == 2 ? right(b) < right(t) + bandLimit
                                : bottom(b) < bottom(t) + bandLimit;
      // The full band has to fit inside the bounds, because a clipped shadow would be learned as a
      // narrow one.
      if (beyond) continue;
    }
    if (touches(outerBand(t, side, bandLimit), hidden)) continue;
    bool changed = axisChanged(p, t, side);
    // On a changed axis the trailing side may include the redraw of the old position, so only a
    // leading side whose frame met the need is sampled.
    if (changed && !(leading(p, t, side) && reachMet)) continue;
    int64_t v = reach[side];
    if (v < limits.lower[side]) {
      if (changed) continue;
      low = true;
      continue;
    }
    // A reach this wide is taken as other drawing and ignored; it does not count as low either.
    if (v > limits.upper[side]) continue;
    auto& list = out.samples[side];
    list.push_back(v);
    while (list.size() > 6) list.erase(list.begin());
    accepted = true;
  }
  // One accepted side outweighs low readings on the others. The third low result without an
  // accepted one in between marks the window as having no shadow; results that are neither leave
  // the count alone.
  if (accepted) {
    out.lowRun = 0;
    out.none = false;
  } else if (low) {
    out.lowRun += 1;
    if (out.lowRun > 2) out.none = true;
  }
  return out;
}

// --- Resolution ---

bool CoherenceFrameSync::settleTest(const Pending& p, const std::vector<Rect>& list,
                                    double now) const {
  // A small remainder is tolerated up to slack. Until the edge grace ends, it must also stay off
  // the newly exposed area, and the shadow must reach far enough.
  if (area(list) > p.slack) return false;
  if (now - p.since >= p.edgeGrace - kEpsilon) return true;
  for (const auto& r : list)
    if (touches(r, p.exposed)) return false;
  return reachMeets(p.reach, p.need);
}

bool CoherenceFrameSync::settled(const Pending& p, double now) const {
  if (settleTest(p, p.uncovered, now)) return true;
  // Frames from just before the move count only after a short wait, which gives a later frame the
  // chance to prove the new position first.
  return now - p.since >= preListGrace - kEpsilon && settleTest(p, p.uncoveredPre, now);
}

void CoherenceFrameSync::credit(Pending& p, const VDisplayDirtyLog::Frame& frame) {
  if (frame.time < p.notBefore) return;
  p.uncoveredPre = subtract(std::move(p.uncoveredPre), frame.rects);
  // Both lists lose the frame's rectangles, but uncovered only for frames at or after the move was
  // seen. uncoveredPre therefore never has more left than uncovered.
  if (frame.time >= p.since) p.uncovered = subtract(std::move(p.uncovered), frame.rects);
  if (auto reach = measuredReach(p.target, frame.rects)) {
    // The latest covering frame replaces the reach; it is not a maximum over frames.
    p.reach = *reach;
    p.seen = true;
  }
}

CoherenceFrameSync::Resolution CoherenceFrameSync::resolve(int64_t id, Rect target, double now,
                                                           const std::vector<Rect>& hidden) {
  const int64_t S = log_->lastSeq();
  auto it = states_.find(id);
  // A first sighting, or any call while disabled, shows the target at once without a commit. It
  // also drops the window's pending moves and learned margins.
  if (!enabled || it == states_.end()) {
    states_[id] = State{target, S, {}, S, now, Margins{}};
    return {target, false, std::nullopt};
  }
  State& st = it->second;
  // The window is back where it is shown, so queued moves are obsolete. Margins are kept.
  if (st.shown == target) {
    st.sinceSeq = S;
    st.scannedSeq = S;
    st.pendings.clear();
    return {target, false, std::nullopt};
  }

  int64_t W;
  if (!st.pendings.empty() && st.pendings.back().target == target) {
    W = st.scannedSeq;
  } else {
    Pending p;
    p.target = target;
    p.since = now;
    p.uncovered = p.uncoveredPre = {target};
    double base = st.pendings.empty() ? st.shownSince : st.pendings.back().since;
    // Looks back at most preListWindow, and never before the previous position took effect, so
    // drawing from an older position is not credited.
    p.notBefore = std::max(base, now - preListWindow);
    double share = std::max(0.0, 1.0 - minCoverage);
    // With a minimum coverage of 0.98, an 800x600 target may leave 9600 of its 480000 pixels
    // uncovered.
    p.slack = int64_t(share * double(int64_t(target.width) * target.height));
    if (!st.pendings.empty()) {
      W = st.scannedSeq;
    } else {
      W = st.sinceSeq;
      // With nothing pending, scanning restarts at sinceSeq, so frames logged since the last
      // commit are still considered for this move.
      st.scannedSeq = st.sinceSeq;
    }
    if (leadingEdge) {
      Rect prev = st.pendings.empty() ? st.shown : st.pendings.back().target;
      p.exposed = subtract({target}, {prev});
      p.edgeGrace = edgeGrace;
      p.prev = prev;
      if (auto estimate = estimatedMargins(st.margins, guestScale_))
        p.need = requiredReach(target, prev, *estimate, bounds, hidden);
    }
    auto [frames, complete] = log_->frames(st.sinceSeq);
    // With an incomplete history coverage cannot be disproved, so the area counts as covered and
    // only the edge test can still hold the move back.
    if (!complete) {
      p.uncovered.clear();
      p.uncoveredPre.clear();
    }
    for (const auto& f : frames) {
      if (p.uncoveredPre.empty()) break;
      // Catches the new entry up on frames the older entries have already seen. Later frames are
      // left to the shared scan below, so none is credited twice.
      if (f.seq <= W && f.time >= p.notBefore) credit(p, f);
    }
    st.pendings.push_back(std::move(p));
    if (st.pendings.size() > maxPendings) st.pendings.erase(st.pendings.begin());
  }

  if (!hidden.empty()) {
    // Repeated on each call because the hidden areas may have changed. Nothing is expected to be
    // drawn there, so waiting for it would end in a time-out.
    for (auto& p : st.pendings) {
      if (p.uncoveredPre.empty()) continue;
      p.uncovered = subtract(std::move(p.uncovered), hidden);
      p.uncoveredPre = subtract(std::move(p.uncoveredPre), hidden);
    }
  }

  std::optional<size_t> chosen;
  int64_t decision = W;
  std::optional<double> frameTime;
  bool timedOut = false;
  // Goes from newest to oldest, because committing a newer target makes the older ones pointless.
  // Entries found here are settled by elapsed time or hidden areas, so no frame time is recorded.
  for (size_t i = st.pendings.size(); i-- > 0;) {
    if (settled(st.pendings[i], now)) {
      chosen = i;
      break;
    }
  }

  auto [frames, complete] = log_->frames(W);
  if (complete) {
    for (const auto& f : frames) {
      for (size_t i = 0; i < st.pendings.size(); ++i) {
        Pending& p = st.pendings[i];
        if (settled(p, now)) continue;
        credit(p, f);
        // A frame may settle an older entry after a newer one was chosen; the index test keeps the
        // window from stepping back.
        if (settled(p, now) && (!chosen || i >= *chosen)) {
          chosen = i;
          decision = f.seq;
          frameTime = f.time;
        }
      }
    }
    if (!frames.empty()) st.scannedSeq = frames.back().seq;
  } else {
    // With frames lost from the range, the newest target is taken at once instead of waiting for
    // proof that may be gone.
    chosen = st.pendings.size() - 1;
    decision = S;
    frameTime.reset();
    st.scannedSeq = S;
  }

  for (size_t i = st.pendings.size(); i-- > 0;) {
    // Entries are queued in time order, so the first expired one from the back is the newest
    // expired. It overrides the choice only if it is newer.
    if (now - st.pendings[i].since >= timeout) {
      if (!chosen || i > *chosen) {
        chosen = i;
        timedOut = true;
        decision = S;
        frameTime.reset();
      }
      break;
    }
  }

  if (!chosen) return {st.shown, true, std::nullopt};

  // Copied because the erase below destroys the entry.
  const Pending c = st.pendings[*chosen];
  st.shown = c.target;
  st.shownSince = c.since;
  // Steps back by one so the deciding frame stays available to the next move, which it may have
  // drawn as well.
  st.sinceSeq = frameTime ? decision - 1 : decision;
  bool met = reachMeets(c.reach, c.need);
  // Learns only from a commit decided by a frame, with a known previous rectangle and at least one
  // frame that covered the target alone.
  if (frameTime && !timedOut && c.prev && c.seen)
    st.margins = learnMargins(st.margins, c.target, *c.prev, c.reach, met, bounds, hidden,
                              guestScale_);
  st.pendings.erase(st.pendings.begin(), st.pendings.begin() + long(*chosen) + 1);

  bool partial = false;
  if (!timedOut) {
    // Uses the list that passed the test. The commit is partial if area was left within the slack,
    // the edge grace ran out before the reach was met, or hidden areas cut into the target. A
    // timed-out commit is not marked partial.
    const auto& list = settleTest(c, c.uncovered, now) ? c.uncovered : c.uncoveredPre;
    if (!list.empty()) {
      partial = true;
    } else if (c.edgeGrace > 0 && !met) {
      partial = true;
    } else if (!hidden.empty()) {
      auto rest = subtract({c.target}, hidden);
      partial = !(rest.size() == 1 && rest[0] == c.target);
    }
  }
  Commit commit{std::max(0.0, now - c.since), timedOut, decision, frameTime, partial};
  return {c.target, !st.pendings.empty(), commit};
}

std::optional<double> CoherenceFrameSync::nextCheck(double now) const {
  std::optional<double> best;
  for (const auto& [id, st] : states_) {
    for (const auto& p : st.pendings) {
      std::optional<double> check;
      for (double c : {p.since + preListGrace, p.since + p.edgeGrace, p.since + timeout})
        if (c > now && (!check || c < *check)) check = c;
      // When every deadline has passed, the result lies in the past and means check now. For a
      // move at 10.0 with graces of 0.04 and 0.1 and a longer timeout, asking at 10.05 gives 10.1.
      double t = check ? *check : p.since + timeout;
      if (!best || t < *best) best = t;
    }
  }
  return best;
}

std::optional<double> CoherenceFrameSync::oldestPending() const {
  std::optional<double> best;
  for (const auto& [id, st] : states_)
    if (!st.pendings.empty() && (!best || st.pendings.front().since < *best))
      best = st.pendings.front().since;
  return best;
}

bool CoherenceFrameSync::hasPending() const {
  for (const auto& [id, st] : states_)
    if (!st.pendings.empty()) return true;
  return false;
}

void CoherenceFrameSync::forget(int64_t id) { states_.erase(id); }

void CoherenceFrameSync::forget(const std::set<int64_t>& except) {
  // The set names the windows to keep; every other window loses its state and margins, and an
  // empty set clears all of them.
  std::erase_if(states_, [&](const auto& entry) { return !except.count(entry.first); });
}

void CoherenceFrameSync::reset() { states_.clear(); }

CoherenceFrameSync::Margins CoherenceFrameSync::margins(int64_t id) const {
  auto it = states_.find(id);
  return it == states_.end() ? Margins{} : it->second.margins;
}

}  // namespace davoz
