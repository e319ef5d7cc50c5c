/*
 * Keeps the list of areas in a drag snapshot that show other windows, and decides when a retake is
 * due. The snapshot call fills the list; update then starts a wait once nothing covers the window,
 * and nextCheck says when to ask again. The geometry and painting functions are static and share
 * no state with that wait. CoherenceDragStart separately checks the age of a prefetched snapshot
 * and collects the event times of one drag start into a single log line.
 */
#include "vmm/seamless/CoherenceDragTaint.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "vmm/seamless/CoherenceDragTrail.h"
#include "vmm/seamless/CoherenceFrameSync.h"

namespace davoz {

using Rect = CoherenceDragTaint::Rect;

// Both clear marks belong to the previous areas, so they go together with them; otherwise a new
// snapshot could count as settled from an old wait.
void CoherenceDragTaint::snapshot(const Rect& snap, const std::vector<CGRect>& occluders) {
  rects_ = taint(snap, occluders);
  clearSince_.reset();
  clearSeq_.reset();
}

std::vector<Rect> CoherenceDragTaint::taint(const Rect& snap, const std::vector<CGRect>& occluders) {
  std::vector<Rect> out;
  CGRect s(snap.x, snap.y, snap.width, snap.height);
  for (const auto& o : occluders) {
    CGRect i = s.intersection(o);
    if (i.isEmpty()) continue;
    Rect r{int(std::trunc(i.minX())), int(std::trunc(i.minY())), int(std::ceil(i.width())),
           int(std::ceil(i.height()))};
    // Two occluders that cut the same area out of the snapshot give one entry.
    if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
  }
  return out;
}

void CoherenceDragTaint::reset() {
  rects_.clear();
  clearSince_.reset();
  clearSeq_.reset();
}

// Returns true when the snapshot can be taken again. It leaves rects_ as they are, so it can keep
// returning true until snapshot or reset is called.
bool CoherenceDragTaint::update(bool occluded, bool drawn, double now, bool fast,
                                std::optional<int64_t> seq, const DirtySince& dirty) {
  if (!tainted()) return false;
  // Being covered again restarts the wait: redraws seen before this moment prove nothing about the
  // areas covered now.
  if (occluded) {
    clearSince_.reset();
    clearSeq_.reset();
    return false;
  }
  if (fast) return true;
  if (!clearSince_) clearSince_ = now;
  // Without a sequence number there is no log to consult, so a drawn window that has been
  // uncovered for the settle time has to do.
  if (!seq) return drawn && now - *clearSince_ >= settle;
  // The number is fixed at the first uncovered update, so later calls ask for everything redrawn
  // since then and partial redraws add up.
  if (!clearSeq_) clearSeq_ = *seq;
  auto [rects, complete] = dirty(*clearSeq_);
  // An incomplete log can't vouch for the whole period, so it never ends the wait, whatever areas
  // it lists.
  return complete && CoherenceFrameSync::subtract(rects_, rects).empty();
}

std::optional<double> CoherenceDragTaint::nextCheck(double now) const {
  if (!tainted() || !clearSince_) return std::nullopt;
  // The moment of the redraw can't be computed from the log, so it is polled every 16 ms. The
  // timed wait below has a known end: cleared at 10.0 with settle 0.2 gives 10.2.
  if (clearSeq_) return now + 0.016;
  return std::max(now, *clearSince_ + settle);
}

bool CoherenceDragTaint::covered(const std::vector<Rect>& a, const std::vector<Rect>& by) {
  // Subtracting from an empty list leaves nothing, which would otherwise read as covered.
  if (a.empty()) return false;
  return CoherenceFrameSync::subtract(a, by).empty();
}

bool CoherenceDragTaint::fastRefresh(const Rect& shown, const Rect& target, const Rect& snap) {
  return shown == target && shown != snap;
}

std::optional<Rect> CoherenceDragTaint::refreshRect(const Rect& shown, const Rect& target,
                                                    const Rect& full, const Rect& startFull,
                                                    const Rect& snap) {
  // With an unchanged size the shown rectangle replaces the snapshot directly. Otherwise the
  // snapshot is shifted by the movement of the full window, provided that the window kept its size
  // and the result lies inside the shown part: full going from x 100 to 130 moves a snapshot at x
  // 110 to 140.
  if (shown.width == snap.width && shown.height == snap.height) return shown;
  if (shown == target && full.width == startFull.width && full.height == startFull.height) {
    Rect moved{snap.x + (full.x - startFull.x), snap.y + (full.y - startFull.y), snap.width,
               snap.height};
    // The right and bottom edges are summed in 64 bits, as the sum of two ints can overflow.
    bool inside = moved.x >= shown.x && moved.y >= shown.y &&
                  int64_t(moved.x) + moved.width <= int64_t(shown.x) + shown.width &&
                  int64_t(moved.y) + moved.height <= int64_t(shown.y) + shown.height;
    if (inside) return moved;
  }
  return std::nullopt;
}

Rect CoherenceDragTaint::maskWindow(const Rect& snap, const Rect& start,
                                    const std::optional<Rect>& prediction) {
  // The offset is predicted minus start, applied to the snapshot's origin; the size of the
  // prediction is ignored.
  if (!prediction) return snap;
  return Rect{snap.x + (prediction->x - start.x), snap.y + (prediction->y - start.y), snap.width,
              snap.height};
}

namespace {

// The rectangle clipped to [0, width) x [0, height): x0, y0, x1, y1; nothing when empty.
std::optional<std::array<int64_t, 4>> clip(const Rect& r, int64_t width, int64_t height) {
  // A rectangle at x -5 with width 20 becomes 0 to 15: the far edge comes from the original x, not
  // the clipped one.
  int64_t x0 = std::max<int64_t>(r.x, 0), y0 = std::max<int64_t>(r.y, 0);
  int64_t x1 = std::min<int64_t>(int64_t(r.x) + r.width, width);
  int64_t y1 = std::min<int64_t>(int64_t(r.y) + r.height, height);
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  return std::array<int64_t, 4>{x0, y0, x1, y1};
}

// Stores byte by byte, lowest first, so the order in memory doesn't depend on the host's byte
// order and p needs no alignment.
void storeWord(uint8_t* p, uint32_t word) {
  p[0] = uint8_t(word);
  p[1] = uint8_t(word >> 8);
  p[2] = uint8_t(word >> 16);
  p[3] = uint8_t(word >> 24);
}

}  // namespace

void CoherenceDragTaint::paint(uint8_t* buffer, int64_t width, int64_t height,
                               int64_t bytesPerRow, const std::vector<Rect>& rects, uint32_t rgb) {
  if (!buffer || width <= 0 || height <= 0) return;
  uint32_t word = rgb | 0xFF000000u;
  for (const auto& r : rects) {
    auto c = clip(r, width, height);
    if (!c) continue;
    for (int64_t y = (*c)[1]; y < (*c)[3]; ++y)
      for (int64_t x = (*c)[0]; x < (*c)[2]; ++x) storeWord(buffer + y * bytesPerRow + x * 4, word);
  }
}

// Gives the same pixels as paint but writes them in growing blocks.
void CoherenceDragTaint::paintFast(uint8_t* buffer, int64_t width, int64_t height,
                                   int64_t bytesPerRow, const std::vector<Rect>& rects,
                                   uint32_t rgb) {
  if (!buffer || width <= 0 || height <= 0) return;
  uint8_t pattern[4];
  storeWord(pattern, rgb | 0xFF000000u);
  for (const auto& r : rects) {
    auto c = clip(r, width, height);
    if (!c) continue;
    auto [x0, y0, x1, y1] = *c;
    int64_t rowBytes = (x1 - x0) * 4;
    uint8_t* first = buffer + y0 * bytesPerRow + x0 * 4;
    // One row by doubling the pattern, then every other row copied from it.
    std::memcpy(first, pattern, 4);
    // The copied length never exceeds what is already filled, so source and target don't overlap,
    // as memcpy requires. A row of 20 bytes grows 4, 8, 16, 20.
    for (int64_t done = 4; done < rowBytes;) {
      int64_t n = std::min(done, rowBytes - done);
      std::memcpy(first + done, first, size_t(n));
      done += n;
    }
    // Rows touch in memory only if the rectangle spans the full width and there is no padding; in
    // other cases a block copy would overwrite pixels outside the rectangle.
    if (x0 == 0 && x1 == width && bytesPerRow == 4 * width) {
      // Whole rows of a packed buffer form one block: double it the same way.
      int64_t total = rowBytes * (y1 - y0);
      for (int64_t done = rowBytes; done < total;) {
        int64_t n = std::min(done, total - done);
        std::memcpy(first + done, first, size_t(n));
        done += n;
      }
      continue;
    }
    for (int64_t y = y0 + 1; y < y1; ++y)
      std::memcpy(buffer + y * bytesPerRow + x0 * 4, first, size_t(rowBytes));
  }
}

std::optional<uint32_t> CoherenceDragTaint::dominantColor(const uint8_t* buffer, int64_t width,
                                                          int64_t height, int64_t bytesPerRow,
                                                          const std::vector<Rect>& excluding) {
  // The first sample is at (6, 6), so a smaller buffer has none.
  if (!buffer || !(height > 6 && width >= 7)) return std::nullopt;
  return coherenceWinningColor([&](const auto& add) {
    // Samples every twelfth pixel in both directions; a 20 by 20 buffer gives four, at 6 and 18.
    // The lambda runs twice and must visit the same pixels both times, so the buffer must not
    // change meanwhile.
    for (int64_t y = 6; y < height; y += 12) {
      const uint8_t* row = buffer + y * bytesPerRow;
      for (int64_t x = 6; x < width; x += 12) {
        bool skip = std::any_of(excluding.begin(), excluding.end(), [&](const Rect& r) {
          return y >= r.y && y < int64_t(r.y) + r.height && x >= r.x &&
                 x < int64_t(r.x) + r.width;
        });
        if (skip) continue;
        const uint8_t* p = row + x * 4;
        add(p[2], p[1], p[0]);
      }
    }
  });
}

namespace CoherenceDragStart {

bool prefetchUsable(std::optional<int64_t> prefetchID, std::optional<double> takenAt,
                    int64_t dragID, double now, double maxAge) {
  // A time later than now is refused, since its negative age would pass the limit; an age of
  // exactly maxAge is accepted.
  return prefetchID && *prefetchID == dragID && takenAt && *takenAt <= now &&
         now - *takenAt <= maxAge;
}

std::string Timeline::name(Event e) {
  switch (e) {
    case Event::move: return "move";
    case Event::underlay: return "underlay";
    case Event::ack: return "ack";
    case Event::commit: return "commit";
  }
  return "";
}

bool Timeline::mark(Event e, double at) {
  // The first time of an event stands, and times before the press are refused, so ms is never
  // negative.
  if (times.count(e) || at < down) return false;
  times[e] = at;
  return true;
}

std::optional<double> Timeline::ms(Event e) const {
  auto it = times.find(e);
  if (it == times.end()) return std::nullopt;
  return (it->second - down) * 1000;
}

std::optional<std::string> Timeline::report() {
  // Nothing is reported before commit, and only once. Events marked after the report don't appear
  // in it; those without a time show as "-".
  if (reported || !times.count(Event::commit)) return std::nullopt;
  reported = true;
  std::string line = "drag start id=" + std::to_string(id);
  char buf[64];
  for (Event e : {Event::move, Event::underlay, Event::ack, Event::commit}) {
    line += " " + name(e) + "=";
    if (auto v = ms(e)) {
      std::snprintf(buf, sizeof buf, "%.1f", *v);
      line += buf;
    } else {
      line += "-";
    }
  }
  // The time from move to commit: 8 ms and 30 ms give 22.0. Without a move it counts from the
  // press. The commit time exists, as checked at the top.
  double hostOnly = *ms(Event::commit) - ms(Event::move).value_or(0);
  std::snprintf(buf, sizeof buf, " hostOnly=%.1f", hostOnly);
  return line + buf;
}

}  // namespace CoherenceDragStart

}  // namespace davoz
