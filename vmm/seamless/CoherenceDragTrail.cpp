/*
 * Records the rectangles a dragged window has been listed at and drops those the guest frame can
 * no longer show. The owner calls begin, then list for new places and drawn for the place found in
 * a frame; released starts the final wait, which settled and nextCheck judge. Until cancel is
 * called, rects and exclusion turn the remaining entries into areas widened by the shadow. The
 * static functions use such areas to plan the refresh of other windows and to pick a fill colour.
 */
#include "vmm/seamless/CoherenceDragTrail.h"

#include <algorithm>
#include <cmath>

#include "vmm/seamless/CoherenceFrameSync.h"

namespace davoz {

using Rect = CoherenceDragTrail::Rect;

namespace {

void appendUnique(std::vector<Rect>& out, const Rect& r) {
  if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
}

bool inRect(const Rect& r, int64_t x, int64_t y) {
  return x >= r.x && x < int64_t(r.x) + r.width && y >= r.y && y < int64_t(r.y) + r.height;
}

}  // namespace

CoherenceDragTrail::CoherenceDragTrail(double recent, double blindWindow,
                                       std::vector<int64_t> shadow)
    : recent(recent), blindWindow(blindWindow), shadow(std::move(shadow)) {}

Rect CoherenceDragTrail::widened(const Rect& r) const {
  // Missing shadow entries count as zero. With margins 32, 27, 32, 32 a 200 by 50 rectangle at
  // (100, 100) becomes 264 by 109 at (68, 73).
  int64_t l = shadow.size() > 0 ? shadow[0] : 0, t = shadow.size() > 1 ? shadow[1] : 0;
  int64_t rr = shadow.size() > 2 ? shadow[2] : 0, b = shadow.size() > 3 ? shadow[3] : 0;
  return Rect{int(r.x - l), int(r.y - t), int(r.width + l + rr), int(r.height + t + b)};
}

void CoherenceDragTrail::begin(int64_t id, const Rect& start, double now) {
  // A new drag of the same window keeps its entries, because the frame may still show places from
  // the drag before.
  if (!id_ || *id_ != id) entries_.clear();
  id_ = id;
  dragging_ = true;
  releasedAt_.reset();
  if (entries_.empty() || entries_.back().rect != start) entries_.push_back({start, now});
}

void CoherenceDragTrail::list(const Rect& rect, double now) {
  if (!id_) return;
  // Only a repeat of the latest place is dropped. A window that returns to an earlier place gets a
  // new entry, so the order of the places is kept.
  if (entries_.empty() || entries_.back().rect != rect) entries_.push_back({rect, now});
}

void CoherenceDragTrail::drawn(const Rect& rect, double now) {
  if (!id_) return;
  size_t k = entries_.size();
  // Searches from the newest entry, as the same place can occur more than once. A rectangle that
  // isn't listed changes nothing, not even the time of the last draw.
  for (size_t i = entries_.size(); i-- > 0;)
    if (entries_[i].rect == rect) {
      k = i;
      break;
    }
  if (k == entries_.size()) return;
  lastDrawnTime_ = now;
  std::vector<Entry> kept;
  // Entries before the drawn one stay while they are younger than recent. With recent 0.2, drawing
  // B at 1.35 drops A from 1.0 but would keep it from 1.2; B and later entries stay in any case.
  for (size_t i = 0; i < k; ++i)
    if (now - entries_[i].time < recent) kept.push_back(entries_[i]);
  kept.insert(kept.end(), entries_.begin() + long(k), entries_.end());
  entries_ = std::move(kept);
}

void CoherenceDragTrail::age(double now) {
  if (!id_ || entries_.size() < 2) return;
  // Finds the newest entry that is at least blindWindow old and drops those before it. With a
  // window of 1.0 at time 5.0, entries from 3.0, 3.8 and 4.5 lose only the first. The found entry
  // stays, so the list never becomes empty here.
  for (size_t i = entries_.size(); i-- > 0;) {
    if (now - entries_[i].time >= blindWindow) {
      entries_.erase(entries_.begin(), entries_.begin() + long(i));
      return;
    }
  }
}

void CoherenceDragTrail::released(double now) {
  // A second call is ignored, so it can't push back the end of the wait.
  if (!dragging_) return;
  dragging_ = false;
  releasedAt_ = now;
}

void CoherenceDragTrail::cancel() {
  id_.reset();
  dragging_ = false;
  entries_.clear();
  lastDrawnTime_.reset();
  releasedAt_.reset();
}

std::vector<Rect> CoherenceDragTrail::rects() const {
  std::vector<Rect> out;
  for (const auto& e : entries_) appendUnique(out, widened(e.rect));
  return out;
}

// Covers the drawn place and the places listed after it. No value means that the place is unknown
// or no drag is tracked, which callers must tell apart from a list.
std::optional<std::vector<Rect>> CoherenceDragTrail::exclusion(const Rect& drawn) const {
  if (!id_) return std::nullopt;
  for (size_t i = entries_.size(); i-- > 0;) {
    if (entries_[i].rect != drawn) continue;
    std::vector<Rect> out;
    for (size_t j = i; j < entries_.size(); ++j) appendUnique(out, widened(entries_[j].rect));
    return out;
  }
  return std::nullopt;
}

bool CoherenceDragTrail::settled(double now) const {
  if (!id_) return true;
  if (dragging_) return false;
  // This limit comes before the entry count, so a trail ends even if the guest never draws the
  // last place.
  if (releasedAt_ && now - *releasedAt_ >= maxLinger) return true;
  if (entries_.size() != 1) return false;
  double t = lastDrawnTime_ ? *lastDrawnTime_ : entries_[0].time;
  // The wait runs from the later of draw and release: released at 2.0, drawn at 2.1 and recent 0.2
  // end it at 2.3.
  if (releasedAt_ && *releasedAt_ > t) t = *releasedAt_;
  return now - t >= recent;
}

std::optional<double> CoherenceDragTrail::nextCheck(double now) const {
  if (!id_ || dragging_ || !releasedAt_) return std::nullopt;
  double drawnAt = lastDrawnTime_ ? *lastDrawnTime_ : *releasedAt_;
  double t = recent + std::max(*releasedAt_, drawnAt);
  return std::min(std::max(t, now), *releasedAt_ + maxLinger);
}

std::array<int64_t, 4> CoherenceDragTrail::margins(std::optional<int64_t> dpi) {
  static constexpr std::array<int64_t, 4> base{32, 27, 32, 32};
  double scale = dpi ? double(*dpi) / 100.0 : 1.0;
  std::array<int64_t, 4> out{};
  // Scales by dpi with 100 as one, adds a quarter and rounds up: 150 turns 32 into 60 and 27 into
  // 51. Without a dpi they become 40 and 34.
  for (int i = 0; i < 4; ++i) out[i] = int64_t(std::ceil(double(base[i]) * scale * 1.25));
  return out;
}

std::pair<std::vector<Rect>, std::vector<Rect>> CoherenceDragTrail::underlayRefresh(
    const Rect& crop, const std::vector<Rect>& unknown,
    const std::optional<std::vector<Rect>>& dirty, const std::vector<Rect>& exclude) {
  // Without a list of dirty areas the whole crop is copied. The unknown areas are added even when
  // not dirty, so that they get real pixels where exclude allows it.
  std::vector<Rect> work = dirty ? *dirty : std::vector<Rect>{crop};
  work.insert(work.end(), unknown.begin(), unknown.end());
  std::vector<Rect> copy;
  for (const auto& w : work) {
    int64_t x0 = std::max(w.x, crop.x), y0 = std::max(w.y, crop.y);
    int64_t x1 = std::min(int64_t(w.x) + w.width, int64_t(crop.x) + crop.width);
    int64_t y1 = std::min(int64_t(w.y) + w.height, int64_t(crop.y) + crop.height);
    if (x1 <= x0 || y1 <= y0) continue;
    Rect clip{int(x0), int(y0), int(x1 - x0), int(y1 - y0)};
    auto pieces = CoherenceFrameSync::subtract({clip}, exclude);
    // Removing what is already planned keeps overlapping work areas from being copied twice.
    pieces = CoherenceFrameSync::subtract(std::move(pieces), copy);
    copy.insert(copy.end(), pieces.begin(), pieces.end());
  }
  // Unknown areas that couldn't be copied get the flat colour. They aren't clipped to the crop
  // here, so the fill can reach outside it.
  std::vector<Rect> fill = CoherenceFrameSync::subtract(unknown, copy);
  return {std::move(copy), std::move(fill)};
}

std::vector<int64_t> CoherenceDragTrail::lower(const std::vector<int64_t>& bottomToTop,
                                               int64_t dragged) {
  auto it = std::find(bottomToTop.begin(), bottomToTop.end(), dragged);
  if (it == bottomToTop.end()) return {};
  return std::vector<int64_t>(bottomToTop.begin(), it);
}

std::vector<std::pair<int64_t, bool>> CoherenceDragTrail::underlayJobs(
    const std::vector<int64_t>& bottomToTop, int64_t dragged, bool upper) {
  auto it = std::find(bottomToTop.begin(), bottomToTop.end(), dragged);
  if (it == bottomToTop.end()) return {};
  std::vector<std::pair<int64_t, bool>> out;
  // Goes from the nearest window down to the bottom, then from the nearest one up. For 1, 2, 3, 4
  // with 3 dragged this gives 2, 1 and, with upper set, 4 marked true.
  for (auto below = it; below != bottomToTop.begin();) out.emplace_back(*--below, false);
  if (upper)
    for (auto above = it + 1; above != bottomToTop.end(); ++above) out.emplace_back(*above, true);
  return out;
}

std::optional<uint32_t> CoherenceDragTrail::fillColor(const std::vector<Sample>& samples,
                                                      const std::vector<Rect>& excluding) {
  return coherenceWinningColor([&](const auto& add) {
    for (const auto& s : samples) {
      bool excluded = std::any_of(excluding.begin(), excluding.end(),
                                  [&](const Rect& r) { return inRect(r, s.x, s.y); });
      if (!excluded) add((s.rgb >> 16) & 0xFF, (s.rgb >> 8) & 0xFF, s.rgb & 0xFF);
    }
  });
}

std::optional<CoherenceDragTrail::Fill> CoherenceDragTrail::underlayFill(
    const std::vector<Sample>& samples, const std::vector<Rect>& unknown,
    std::optional<uint32_t> cached) {
  // Samples outside the unknown areas come first and alone count as fresh. Next comes the cached
  // colour, and only then samples that may include the dragged window itself.
  if (auto c = fillColor(samples, unknown)) return Fill{*c, true};
  if (cached) return Fill{*cached, false};
  if (auto c = fillColor(samples, {})) return Fill{*c, false};
  return std::nullopt;
}

std::vector<CGRect> CoherenceDragTrail::localUnknown(const std::vector<Rect>& rects,
                                                     const Rect& crop) {
  std::vector<CGRect> out;
  CGRect c(crop.x, crop.y, crop.width, crop.height);
  for (const auto& r : rects) {
    CGRect i = CGRect(r.x, r.y, r.width, r.height).intersection(c);
    if (i.isEmpty()) continue;
    // The result is relative to the crop's origin: x 120 in a crop at x 100 becomes 20.
    out.emplace_back(i.minX() - c.minX(), i.minY() - c.minY(), i.width(), i.height());
  }
  return out;
}

}  // namespace davoz
