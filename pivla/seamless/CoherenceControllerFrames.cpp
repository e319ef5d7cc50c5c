// The seamless-mode controller's per-frame work: each new guest frame goes into the panels'
// layers (or re-applies the window list when it can change what is shown), moved windows wait
// for the guest to have drawn their new place before the Mac shows it, and popup windows show
// only the opaque cards they paint.
#include <cmath>
#include <cstdio>

#include "pivla/seamless/CoherenceController.h"
#include "pivla/seamless/CoherenceSwitches.h"
#include "pivla/seamless/CoherenceText.h"
#include "platform/ui/Animation.h"
#include "vmm/display/vdisplay/VDisplayPresenter.h"

namespace pivla {

using davoz::CoherencePixelRect;
using davoz::VDisplayPCI;
namespace Card = davoz::CoherencePopupCard;

namespace {

CoherencePixelRect prect(const VDisplayPCI::Rect& r) { return {r.x, r.y, r.width, r.height}; }

// Gives the trace text for a sampling result. Two cards come out as their rectangles joined by ";
// " inside cards[...], and an empty list as cards[].
std::string resultText(const Card::Result& r) {
  switch (r.kind) {
    case Card::Result::Kind::full: return "full";
    case Card::Result::Kind::unknown: return "unknown";
    case Card::Result::Kind::blank: return "blank";
    case Card::Result::Kind::cards: break;
  }
  std::string s = "cards[";
  for (size_t i = 0; i < r.list.size(); ++i) s += (i ? "; " : "") + rectText(prect(r.list[i]));
  return s + "]";
}

}  // namespace

std::shared_ptr<davoz::VDisplayPresenter> CoherenceController::presenter() const {
  return parts_.display.presenter();
}

// With vdGate off, the frameSync object and its switch are enough. With it on, a presenter that
// already has a current size is needed too. shownRect repeats the gate but consults the frameSync
// switch only at its end.
bool CoherenceController::frameSyncActive() const {
  if (!frameState.frameSync) return false;
  auto& sw = switches;
  if (!sw.on(CoherenceSwitch::frameSync)) return false;
  if (!sw.on(CoherenceSwitch::vdGate)) return true;
  auto p = presenter();
  return p && p->currentSize();
}

// The new contents and size are stored even while inactive, so a later apply finds the latest
// frame. Below that, each path that re-applies the window list returns at once, so a frame causes
// at most one apply from here, and the direct layer update runs only when none was needed.
void CoherenceController::frameArrived(const ui::CALayer::Contents& c, int width, int height) {
  // Must be worked out before surfaceW and surfaceH are overwritten, or a size change would go
  // unnoticed.
  const bool sized = width != surfaceW || height != surfaceH;
  contents = c;
  surfaceW = width;
  surfaceH = height;
  if (sized && frameState.frameSync) frameState.frameSync->reset();
  auto& sw = switches;
  if (sw.trace() && frameState.frameSync) {
    for (auto& f : frameState.frameSync->log()->frames(frameState.tracedFrameSeq).first) {
      // The first rectangle seeds the box, so the zeros here don't drag it to the origin; they
      // stand only for a frame without rectangles. Rectangles 10,10 20x5 and 0,12 5x10 give bbox
      // 0,10 30x12 and px=150. Overlapping areas count twice in px.
      int64_t minX = 0, minY = 0, maxX = 0, maxY = 0, px = 0;
      for (size_t i = 0; i < f.rects.size(); ++i) {
        const auto& r = f.rects[i];
        minX = i ? std::min<int64_t>(minX, r.x) : r.x;
        minY = i ? std::min<int64_t>(minY, r.y) : r.y;
        maxX = i ? std::max<int64_t>(maxX, r.x + r.width) : r.x + r.width;
        maxY = i ? std::max<int64_t>(maxY, r.y + r.height) : r.y + r.height;
        px += int64_t(r.width) * r.height;
      }
      char line[160];
      std::snprintf(line, sizeof line, "frame seq=%lld at=%.1f n=%zu bbox=%lld,%lld %lldx%lld px=%lld", (long long)f.seq,
                    f.time * 1000, f.rects.size(), (long long)minX, (long long)minY, (long long)(maxX - minX),
                    (long long)(maxY - minY), (long long)px);
      switches.traceLine(line);
    }
    // Handed back to frames() on the next traced frame, so logging goes on from here.
    frameState.tracedFrameSeq = frameState.frameSync->log()->lastSeq();
  }
  if (!active) return;
  // A frozen drag counts frames instead of waiting for drawn rects.
  if (dragState.dragFrozen && dragState.drag.phase() != davoz::CoherenceDragPredictor::Phase::idle) {
    // Until the drag has motion, an armed snapshot without a unit keeps taking the newest image.
    // Once motion starts its picture stays put, and the layer loop below leaves that panel alone.
    if (dragState.drag.phase() == davoz::CoherenceDragPredictor::Phase::armed && !dragState.dragMotion && dragState.dragSnapshot && !dragState.dragSnapshot->unit &&
        std::holds_alternative<std::shared_ptr<ui::NSImage>>(c))
      dragState.dragSnapshot->image = c;
    // Only a true result settles the release here. Otherwise the frame falls through to the
    // ordinary steps, so the other panels keep updating during the drag.
    if (dragState.drag.frame(coherenceUptime())) {
      settleDragRelease(coherenceUptime());
      applyWindowList();
      return;
    }
  }
  // A new size may make a waiting list fit; popup cards are not sampled on such a frame.
  if (sized || starting) {
    applyWindowList();
    return;
  }
  // Changed results are already stored in popupCards when this returns true, which is where
  // popupCardShapes looks for them.
  if (refreshPopupCardsForFrame(c)) {
    applyWindowList();
    return;
  }
  // A move waiting for the guest's repaint is resolved again with the new dirty frames; a panel
  // the user moved waits for the guest to follow.
  if ((frameState.frameSync && frameState.frameSync->hasPending()) || (sw.on(CoherenceSwitch::frameSync) && !hostMoves.empty())) {
    applyWindowList();
    return;
  }
  // Only pixels changed: every panel's layer takes the new frame; its contents rectangle keeps
  // selecting the window's crop.
  if (!geometry) return;
  ui::CATransaction::begin();
  // Without this, Core Animation would animate the contents change implicitly and frames would
  // fade into each other. The surrounding transaction makes all panels switch together.
  ui::CATransaction::setDisableActions(true);
  for (auto& [id, p] : windows) {
    // A window without a recorded crop has no known part of the surface to show, so its layer is
    // left as it is.
    auto crop = frameState.lastCrops.find(id);
    if (crop == frameState.lastCrops.end()) continue;
    // The dragged panel keeps the press's picture.
    if (dragState.dragSnapshot && dragState.drag.active() && dragState.drag.id() == id) continue;
    const auto& r = crop->second;
    p->surfaceView->setContents(contents, geometry->contentsRect(r.x, r.y, r.width, r.height), geometry->scale);
  }
  ui::CATransaction::commit();
}

// Returns the rectangle to show now for a window whose wanted place is target. Without a frameSync
// object, or while the gate is closed, that is target itself and nothing is recorded.
CoherencePixelRect CoherenceController::shownRect(int64_t id, const CoherencePixelRect& target, double now,
                                                  const std::vector<CoherencePixelRect>& hidden) {
  if (!frameState.frameSync) return target;
  auto& sw = switches;
  if (sw.on(CoherenceSwitch::vdGate)) {
    auto p = presenter();
    if (!p || !p->currentSize()) return target;
  }
  std::vector<VDisplayPCI::Rect> vh;
  for (auto& h : hidden) vh.push_back(vrect(h));
  const auto r = frameState.frameSync->resolve(id, vrect(target), now, vh);
  const auto shown = prect(r.shown);
  // The flag is true only for a commit that neither timed out nor was partial.
  if (r.committed) frameState.commitsNow[id] = CommitNow{r.committed->seq, !r.committed->timedOut && !r.committed->partial};
  if (dragState.dragTimeline && dragState.dragTimeline->id == id && dragState.dragStartShown) {
    using Event = davoz::CoherenceDragStart::Timeline::Event;
    const auto start = *dragState.dragStartShown;
    // ack marks the first step, the wanted rectangle leaving the drag's start; commit marks the
    // shown rectangle leaving it. Both compare with the same start.
    if (start != vrect(target)) dragState.dragTimeline->mark(Event::ack, now);
    if (r.committed && start != r.shown) dragState.dragTimeline->mark(Event::commit, now);
    // Taken whether or not it is written, so a drag start reports once.
    if (auto line = dragState.dragTimeline->report()) switches.traceLine(*line);
  }
  if (sw.trace()) {
    if (const auto& c = r.committed) {
      std::string line = "commit id=" + std::to_string(id) + " rect=" + rectText(shown) +
                         " wait=" + std::to_string(int64_t(c->wait * 1000)) + "ms" + (c->timedOut ? " TIMEOUT" : "") +
                         (c->partial ? " partial" : "") + " seq=" + std::to_string(c->seq);
      if (c->frameTime) {
        char f[48];
        std::snprintf(f, sizeof f, " frame=%.1f", *c->frameTime * 1000);
        line += f;
      }
      switches.traceLine(line);
    } else if (auto t = frameState.lastTraced.find(id); t == frameState.lastTraced.end() || t->second != target) {
      switches.traceLine("list id=" + std::to_string(id) + " target=" + rectText(target) + " shown=" + rectText(shown) +
                     (r.pending ? " pending" : "") + " seq=" + std::to_string(frameState.frameSync->log()->lastSeq()));
    }
    frameState.lastTraced[id] = target;
  }
  // With the switch off, the resolving and tracing above still run, but the window goes straight
  // to its target.
  return sw.on(CoherenceSwitch::frameSync) ? shown : target;
}

// Keeps at most one tick outstanding: the old one is cancelled first, even if no new check turns
// out to be needed.
void CoherenceController::scheduleFrameSyncCheck(double now) {
  if (frameSyncTick_) frameSyncTick_->cancel();
  frameSyncTick_.reset();
  if (!frameState.frameSync) return;
  const auto t = frameState.frameSync->nextCheck(now);
  if (!t) return;
  // A weak pointer, so a waiting tick doesn't keep the controller alive.
  std::weak_ptr<CoherenceController> weak = shared_from_this();
  // The tick lands slightly after the check time, so the check is due when it runs. A check 0.100
  // s ahead waits 0.102 s; an overdue one waits the minimum 0.005 s, which prevents a busy loop.
  frameSyncTick_ = runloop::DispatchQueue::main()->asyncAfter(std::max(*t - now + 0.002, 0.005), [weak] {
    auto self = weak.lock();
    if (!self) return;
    // Cleared before the apply, so a tick scheduled during it is not dropped.
    self->frameSyncTick_.reset();
    self->applyWindowList();
  });
}

// --- Popup cards ---

std::map<int64_t, std::vector<CoherencePixelRect>> CoherenceController::popupCardShapes(
    const std::vector<davoz::GuestWindowInfo>& list, std::optional<int64_t> dpi, double now) {
  std::map<int64_t, std::vector<CoherencePixelRect>> out;
  auto* surface = std::get_if<std::shared_ptr<surface::IOSurface>>(&contents);
  // Cards can only be read from a non-null IOSurface. For other contents all entries are dropped,
  // so every popup is sampled anew later.
  if (!switches.on(CoherenceSwitch::popupCards) || !surface || !*surface) {
    frameState.popupCards.clear();
    return out;
  }
  constexpr int kChecks = int(std::size(Card::recheck));
  const bool trace = switches.trace();
  std::optional<double> deadline;
  for (auto& w : list) {
    if (!Card::applies(w)) continue;
    // Clips the window to the surface. With x=-10 and width 100 on a wide surface, left is 0,
    // right is 90 and the area is 90 wide; a window wholly outside is skipped.
    const int64_t left = std::max<int64_t>(w.x, 0), top = std::max<int64_t>(w.y, 0);
    const int64_t right = std::min<int64_t>(w.x + w.width, surfaceW), bottom = std::min<int64_t>(w.y + w.height, surfaceH);
    const CoherencePixelRect area{left, top, right - left, bottom - top};
    if (area.width < 1 || area.height < 1) continue;
    // Recheck times count from when the window was first seen, not from its last move; a window
    // with no such record counts from now.
    const double first = frameState.reveal.seen(w.id).value_or(now);
    PopupCardEntry entry;
    if (auto e = frameState.popupCards.find(w.id); e != frameState.popupCards.end() && e->second.rect == area) {
      entry = e->second;
      // The same sum as the deadline below, so a run at the deadline always finds it due.
      if (entry.checks < kChecks && now + 1e-9 >= first + Card::recheck[entry.checks]) {
        auto result = samplePopupCard(**surface, area, dpi);
        if (trace && !(result == entry.result))
          switches.traceLine("popup card id=" + std::to_string(w.id) + " recheck=" + std::to_string(entry.checks) + " " +
                         resultText(result));
        // One recheck is used up per call, even if several are due. The next due time is then
        // already past, and the scheduling below asks for another run at now.
        entry = {area, result, entry.checks + 1};
      }
    } else {
      // New, moved or resized: sampled anew; rechecks already due follow at once.
      entry = {area, samplePopupCard(**surface, area, dpi), 0};
      if (trace) switches.traceLine("popup card id=" + std::to_string(w.id) + " new " + resultText(entry.result));
    }
    frameState.popupCards[w.id] = entry;
    // The argument says whether all rechecks are used up. No value leaves the window out of the
    // map, while an empty list still creates an entry with no rectangles.
    if (auto shown = entry.result.shown(entry.checks >= kChecks)) {
      auto& rects = out[w.id];
      for (auto& r : *shown) rects.push_back(prect(r));
    }
    if (entry.checks < kChecks) {
      const double due = first + Card::recheck[entry.checks];
      deadline = deadline ? std::min(*deadline, due) : due;
    }
  }
  // One request for the earliest recheck among all popups is enough, since that run works out the
  // next deadline again.
  if (deadline) scheduleApply(std::max(*deadline, now));
  return out;
}

// Samples known popups again in the new frame without using up their timed rechecks. The loop
// doesn't stop at the first change, so one apply covers them all.
bool CoherenceController::refreshPopupCardsForFrame(const ui::CALayer::Contents& frame) {
  auto* surface = std::get_if<std::shared_ptr<surface::IOSurface>>(&frame);
  if (!switches.on(CoherenceSwitch::popupCards) || frameState.popupCards.empty() || !surface || !*surface)
    return false;
  const auto dpi = lastList ? lastList->dpi : std::nullopt;
  bool changed = false;
  for (auto& [id, e] : frameState.popupCards) {
    // After the last recheck the result is final for as long as the window keeps its rectangle.
    if (e.checks >= int(std::size(Card::recheck))) continue;
    auto result = samplePopupCard(**surface, e.rect, dpi);
    if (result == e.result) continue;
    switches.traceLine("popup card id=" + std::to_string(id) + " frame " + resultText(result));
    e.result = result;
    changed = true;
  }
  return changed;
}

Card::Result CoherenceController::samplePopupCard(surface::IOSurface& surface, const CoherencePixelRect& rect,
                                                  std::optional<int64_t> dpi) {
  // These bounds keep every read below inside the surface, and the four-byte check matches the
  // pixel offsets used there.
  if (surface.bytesPerElement() != 4 || rect.x < 0 || rect.y < 0 || rect.width < 1 || rect.height < 1 ||
      rect.x + rect.width > surface.width() || rect.y + rect.height > surface.height())
    return Card::Result::unknown();
  const int64_t step = Card::step(dpi);
  Card::Grid grid;
  grid.x0 = rect.x;
  grid.y0 = rect.y;
  grid.step = step;
  // Rounds so that the last sample stays inside: width 10 with step 4 gives 3 columns, at offsets
  // 0, 4 and 8.
  grid.cols = (rect.width - 1) / step + 1;
  grid.rows = (rect.height - 1) / step + 1;
  grid.rgb.assign(size_t(grid.cols * grid.rows), 0);
  if (!surface.lock(true)) return Card::Result::unknown();
  const uint8_t* base = surface.baseAddress();
  // Rows may be padded, so the row offset uses this and not width times 4.
  const int64_t bpr = surface.bytesPerRow();
  for (int64_t r = 0; r < grid.rows; ++r)
    for (int64_t c = 0; c < grid.cols; ++c) {
      // Blue, green, red, alpha in memory.
      const uint8_t* p = base + (rect.y + r * step) * bpr + (rect.x + c * step) * 4;
      // Blue goes in the lowest byte and alpha is dropped: blue 0x10, green 0x20, red 0x30 become
      // 0x302010.
      grid.rgb[size_t(r * grid.cols + c)] = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
    }
  // The grid is a copy, so the surface is released before the detection runs. A return added
  // between lock and here would leave it locked.
  surface.unlock(true);
  return Card::detect(grid, vrect(rect), 3, 0.3, 6, 3);
}

}  // namespace pivla
