// Title-bar drags ahead of the guest: the press decides whether the panel may move before the
// guest does, each drag event moves the dragged panel to the predicted place (showing a still
// picture of the window), every window list is reconciled with the prediction, and the windows
// the drag passes over get underlays of their own pixels until the guest has repainted them.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>

#include "pivla/seamless/CoherenceController.h"
#include "platform/ui/Event.h"
#include "base/Log.h"
#include "pivla/seamless/CoherenceSurfaces.h"
#include "pivla/seamless/CoherenceSwitches.h"
#include "pivla/seamless/CoherenceText.h"
#include "pivla/window/GuestView.h"
#include "pivla/window/GuestWindowController.h"
#include "vmm/seamless/CoherenceAppearance.h"
#include "vmm/seamless/CoherenceOcclusion.h"

namespace pivla {

using davoz::CoherencePixelRect;
using davoz::GuestWindowInfo;
using VRect = davoz::VDisplayPCI::Rect;
using Phase = davoz::CoherenceDragPredictor::Phase;
using Release = davoz::CoherenceDragPredictor::Release;

namespace {

// Upper limit on the summed crop area, in pixels, that one underlay job copies. Crops of 10, 10
// and 10 million pixels give two jobs: the third brings the sum to 30 million and ends the
// selection.
constexpr int64_t kUnderlayBudget = 24'000'000;

// Beside the shared overload, not hiding it.
using pivla::rectText;
// Formats a rect as "x,y WxH", so a 300 by 200 rect at 10,20 becomes "10,20 300x200". The drag
// trace compares this text to notice a changed source, so it must stay different for different
// rects.
std::string rectText(const VRect& r) {
  return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" + std::to_string(r.height);
}
std::string fmt(const char* f, double v) {
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}
// The window's rect as the guest listed it, not cut to the surface. It may start at negative
// coordinates, unlike dragClip.
VRect listRect(const GuestWindowInfo& w) { return {int(w.x), int(w.y), int(w.width), int(w.height)}; }

std::string releaseName(Release r) {
  switch (r) {
    case Release::matched: return "matched";
    case Release::snapped: return "snapped";
    case Release::timeout: return "timeout";
    case Release::aborted: return "aborted";
    case Release::cancelled: return "cancelled";
    case Release::rejected: return "rejected";
  }
  return "?";
}
std::string verdictName(davoz::CoherenceCaptionGuess::Verdict v) {
  using V = davoz::CoherenceCaptionGuess::Verdict;
  switch (v) {
    case V::learned: return "learned";
    case V::band: return "band";
    case V::caption: return "caption";
    case V::no: return "no";
  }
  return "?";
}

// Null when the contents hold an image or nothing at all, so callers can test the result directly.
// The returned pointer shares ownership and keeps the surface alive for as long as the caller
// holds it.
std::shared_ptr<surface::IOSurface> surfaceOf(const ui::CALayer::Contents& c) {
  auto* s = std::get_if<std::shared_ptr<surface::IOSurface>>(&c);
  return s ? *s : nullptr;
}

// The rects of the dirty-log frames after a sequence number, and whether the log still holds
// all of them.
davoz::CoherenceDragTaint::DirtySince dirtyReader(const std::optional<davoz::CoherenceFrameSync>& sync) {
  // The reader owns its own reference to the log, so it stays usable if the frame sync is
  // replaced. Without a log it answers "not complete", which keeps an empty rect list from being
  // taken as proof that nothing changed.
  std::shared_ptr<davoz::VDisplayDirtyLog> log = sync ? sync->log() : nullptr;
  return [log](int64_t after) -> std::pair<std::vector<VRect>, bool> {
    if (!log) return {{}, false};
    auto [frames, complete] = log->frames(after);
    std::vector<VRect> rects;
    for (auto& f : frames) rects.insert(rects.end(), f.rects.begin(), f.rects.end());
    return {rects, complete};
  };
}

// Colour samples of an image on a grid of `step`-pixel cells, one at each cell's centre.
std::vector<ColorSample> sampleImage(const ui::NSImage& image, const VRect& rect, int step) {
  // The rect is cut to the image first, then sampling starts half a step inside it. With step 24
  // and a rect starting at x=100 the columns are 112, 136, 160 and so on; a rect 12 pixels wide or
  // less gives no samples, so callers must accept an empty list.
  std::vector<ColorSample> out;
  const int64_t x0 = std::max(rect.x, 0), y0 = std::max(rect.y, 0);
  const int64_t x1 = std::min<int64_t>(int64_t(rect.x) + rect.width, image.pixelsWide());
  const int64_t y1 = std::min<int64_t>(int64_t(rect.y) + rect.height, image.pixelsHigh());
  const auto& px = image.bytes();
  for (int64_t y = y0 + step / 2; y < y1; y += step)
    for (int64_t x = x0 + step / 2; x < x1; x += step) {
      // Four bytes per pixel, and rows are bytesPerRow apart, which may be more than width times
      // four. Byte 2 goes to the top of the colour: bytes 10 20 30 (hex) become 0x302010. The
      // bounds test drops a sample if the buffer is shorter than the image's size claims.
      const size_t i = size_t(y * image.bytesPerRow() + x * 4);
      if (i + 2 < px.size()) out.push_back({x, y, uint32_t(px[i + 2]) << 16 | uint32_t(px[i + 1]) << 8 | px[i]});
    }
  return out;
}

}  // namespace

// Turns a screen point, whose y grows upward, into guest pixels, whose y grows downward, which is
// why y is measured from the top edge of the visible area. With scale 2, left edge 0 and top edge
// 800, the point (100, 700) becomes (200, 200). A test pointer set on the guest view takes the
// place of the real mouse.
std::pair<double, double> CoherenceController::pointerInGuest(const davoz::CoherenceGeometry& g) const {
  auto v = guestView();
  const CGPoint p = v && v->testPointerScreen ? *v->testPointerScreen : ui::NSEvent::mouseLocation();
  return {g.scale * (p.x - g.visible.minX()), g.scale * (g.visible.maxY() - p.y)};
}

// Three answers: 1 when another window covers the pressed point, 0 when none does, 2 when the list
// is empty and nothing can be said. The press refuses to speculate only on 1, so an unknown answer
// does not block it.
uint8_t CoherenceController::pressHidden(const davoz::GuestWindowList& list, const CoherenceWindow& window, double x,
                                         double y) const {
  if (list.windows.empty()) return 2;
  return davoz::CoherenceOcclusion::pointHidden(window.guestID, int64_t(x), int64_t(y),
                                                davoz::CoherencePlan::visibleBottomToTop(list), {})
             ? 1
             : 0;
}

// Feeds the predictor from one panel's mouse events. The press records where window and panel
// stand, motion moves the panel, and the button release either waits for the guest to catch up
// (settling) or tears the drag down. The pointer is read once, in guest pixels, and used for the
// whole event.
void CoherenceController::trackDrag(const ui::NSEvent& event, CoherenceWindow& window) {
  using T = ui::NSEventType;
  if (event.type != T::leftMouseDown && event.type != T::leftMouseDragged && event.type != T::leftMouseUp) return;
  if (!active || !geometry) return;
  auto& sw = switches;
  const double now = coherenceUptime();
  const auto [x, y] = pointerInGuest(*geometry);
  const std::string at = " p=" + std::to_string(int64_t(x)) + "," + std::to_string(int64_t(y));

  if (event.type == T::leftMouseDown) {
    // A new press can arrive while the previous drag still settles. That drag is cancelled and its
    // timers, display link and picture are dropped first, because the code below overwrites the
    // same dragState.
    if (dragState.drag.phase() != Phase::idle) {
      dragState.drag.cancel();
      settleDragRelease(now);
    }
    if (!sw.on(CoherenceSwitch::dragPredict) || window.kind == davoz::GuestWindowKind::popup || !lastList) return;
    auto it = std::find_if(lastList->windows.begin(), lastList->windows.end(),
                           [&](const GuestWindowInfo& w) { return w.id == window.guestID; });
    if (it == lastList->windows.end()) return;
    const GuestWindowInfo& w = *it;
    // The part of the window that lies on the guest surface, which is also the part that can be
    // copied from it. A window at x=-50 with width 400 gives x=0 and width 350. dragSpot and the
    // predictor still use the uncut list rect.
    const int64_t x0 = std::max<int64_t>(w.x, 0), y0 = std::max<int64_t>(w.y, 0);
    dragState.dragClip = VRect{int(x0), int(y0), int(std::min<int64_t>(surfaceW, w.x + w.width) - x0),
                     int(std::min<int64_t>(surfaceH, w.y + w.height) - y0)};
    // The panel's own frame, converted back to guest pixels, may differ slightly from the list
    // through rounding. Within 2 pixels on each value the list's rect is taken; otherwise the
    // panel's real origin is kept, with the clipped size, so the first predicted move starts from
    // where the panel stands and does not jump.
    const auto own = geometry->guestRect(window.frame());
    const bool near = std::abs(own.x - dragState.dragClip.x) <= 2 && std::abs(own.y - dragState.dragClip.y) <= 2 &&
                      std::abs(own.width - dragState.dragClip.width) <= 2 && std::abs(own.height - dragState.dragClip.height) <= 2;
    dragState.dragStartShown = near ? dragState.dragClip : VRect{int(own.x), int(own.y), dragState.dragClip.width, dragState.dragClip.height};
    const int64_t px = int64_t(x) - w.x, py = int64_t(y) - w.y;
    const auto [verdict, source] = davoz::CoherenceCaptionRule::verdict(w, int64_t(x), int64_t(y), lastList->dpi,
                                                                       dragState.caption, sw.on(CoherenceSwitch::dwmCaption));
    // Distances of the press from the window's left, right and top edges. For a window at x=100,
    // 400 wide, a press at x=130 gives 30 and 370. They are kept so that the caption memory can be
    // told later whether this spot really dragged the window.
    dragState.dragSpot = DragSpot{w.process, {px, w.width - px, py}, lastList->dpi, false};
    // True when the list names another window as foreground. With the switch off it is false for
    // every press.
    const bool background = sw.on(CoherenceSwitch::bgSpeculate) &&
                            !(!lastList->windows.empty() && lastList->foreground == w.id);
    const uint8_t hidden = sw.on(CoherenceSwitch::hiddenGuard) ? pressHidden(*lastList, window, x, y) : 0;
    // Moving ahead of the guest needs both a verdict other than "no" and a point not known to be
    // covered. The predictor is started either way, so an ordinary drag that the guest itself
    // begins is still followed.
    const bool mayByVerdict = sw.on(CoherenceSwitch::dragSpeculate) && verdict != davoz::CoherenceCaptionGuess::Verdict::no;
    dragState.drag.mouseDown(w.id, {x, y}, listRect(w), now, mayByVerdict && hidden != 1, background);
    // Remembers that no frame sync was running at the press. Later steps then refuse to treat a
    // frame as proof of what the guest has drawn: the picture and the underlays are not refreshed,
    // and the trail ages by time.
    dragState.dragFrozen = !frameSyncActive();
    dragState.dragMotion = false;
    dragState.dragSnapshot.reset();
    dragState.dragTaint.reset();
    // An image is used whole, with dragClip naming the window's part of it, so its unit flag is
    // false. A picture cropped from a surface covers just the window and has the flag true;
    // dragReconcile uses it to choose the contents rect.
    if (std::holds_alternative<std::shared_ptr<ui::NSImage>>(contents)) dragState.dragSnapshot = DragSnapshot{contents, dragState.dragClip, false};
    if (mayByVerdict && !dragState.dragSnapshot)
      if (auto s = surfaceOf(contents))
        if (auto pic = takeDragSnapshot(*s, dragState.dragClip, w.id); !std::holds_alternative<std::monostate>(pic))
          dragState.dragSnapshot = DragSnapshot{pic, dragState.dragClip, true};
    // A prefetch left by an earlier press must not survive into this one. If its job is still
    // running, prefetchFinished finds no record, or one with another token, and drops the results.
    underlayState.ulPrefetch.reset();
    dragState.dragTimeline.reset();
    if (sw.trace()) dragState.dragTimeline.emplace(w.id, now);
    if (sw.on(CoherenceSwitch::dragUnderlay) && sw.on(CoherenceSwitch::underlayEarly) &&
        verdict != davoz::CoherenceCaptionGuess::Verdict::no)
      prefetchUnderlays(w.id, now);
    switches.traceLine("drag down id=" + std::to_string(w.id) + at + " rect=" + rectText(listRect(w)) +
                   " frozen=" + boolText(dragState.dragFrozen) + " guess=" + verdictName(verdict) +
                   " src=" + (source == davoz::CoherenceCaptionRule::Source::dwm ? "dwm" : "fallback") +
                   " bg=" + boolText(background) + " hidden=" + boolText(hidden == 1));
    return;
  }

  const auto id = dragState.drag.id().value_or(-1);
  if (event.type == T::leftMouseDragged) {
    // Motion in any other phase is ignored, for example while a finished drag is settling, when
    // the panel's place is already fixed.
    if (dragState.drag.phase() != Phase::armed && dragState.drag.phase() != Phase::dragging) return;
    if (!dragState.dragMotion) {
      // Reached when the press took no picture, as when the verdict ruled out speculation. Waiting
      // for the first motion spares a plain click the cost of a surface copy. It is tried once per
      // press, since dragMotion is set even if the copy fails.
      if (!dragState.dragSnapshot)
        if (auto s = surfaceOf(contents))
          if (auto pic = takeDragSnapshot(*s, dragState.dragClip, id); !std::holds_alternative<std::monostate>(pic))
            dragState.dragSnapshot = DragSnapshot{pic, dragState.dragClip, true};
      dragState.dragMotion = true;
    }
    switches.traceLine("drag move id=" + std::to_string(id) + at);
    // Read before mouseDragged, which can start the speculation. Comparing it afterwards catches
    // that one transition, where the deadline timer has to be set and the window list applied
    // again with the drag's picture.
    const bool wasSpeculative = dragState.drag.speculative();
    if (dragState.drag.mouseDragged({x, y}, now))
      if (auto p = windows.find(id); p != windows.end()) {
        // Unpaced, each accepted event moves the panel. Paced, just the event that starts the
        // display link moves it; startDragLink then returns false for later events and the link
        // does the moving, so the panel is not moved twice for one screen frame.
        if (!sw.on(CoherenceSwitch::dragPaced))
          placeDraggedPanel(*p->second, *geometry, {0, 0}, true, true);
        else if (startDragLink(*p->second))
          placeDraggedPanel(*p->second, *geometry, {0, 0}, true, false);
      }
    if (!wasSpeculative && dragState.drag.speculative()) {
      switches.traceLine("drag speculate id=" + std::to_string(id));
      scheduleDragTick();
      applyWindowList();
    }
    return;
  }

  if (dragState.drag.phase() == Phase::idle) return;
  switches.traceLine("drag up id=" + std::to_string(id) + at);
  // The predictor takes the final pointer position first, then the link stops, and the panel goes
  // to the prediction rather than to wherever the pointer is by now. If the drag is still settling
  // after that, the deadline timer limits the wait for the guest; any other phase is released at
  // once.
  dragState.drag.mouseUp({x, y}, now);
  stopDragLink();
  if (dragState.drag.phase() == Phase::settling) {
    if (auto p = windows.find(id); p != windows.end()) placeDraggedPanel(*p->second, *geometry, {0, 0}, true, false);
    if (dragState.drag.phase() == Phase::settling) {
      scheduleDragTick();
      applyWindowList();
      return;
    }
  }
  settleDragRelease(now);
  applyWindowList();
}

void CoherenceController::placeDraggedPanel(CoherenceWindow& window, const davoz::CoherenceGeometry& g,
                                            std::pair<double, double> at, bool followPredictor, bool usePrefetch) {
  // Without a recorded start there is nothing to measure a move from. settleDragRelease clears it,
  // so a late call after the drag has ended does nothing.
  if (!dragState.dragStartShown) return;
  std::optional<VRect> predicted;
  if (dragState.drag.phase() == Phase::dragging)
    predicted = dragState.drag.predicted(followPredictor ? dragState.drag.mouse() : davoz::CoherenceDragPredictor::Point{at.first, at.second});
  else if (dragState.drag.phase() == Phase::settling)
    predicted = dragState.drag.prediction();
  if (!predicted) return;
  // The predictor works with the guest's list rect, the panel with its own start rect, so just the
  // distance moved is carried over. A start at x=100 predicted at 160 gives 60, and a panel that
  // began at 103 goes to 163. The size stays that of the press.
  const int64_t dx = int64_t(predicted->x) - dragState.drag.start().x, dy = int64_t(predicted->y) - dragState.drag.start().y;
  const CGRect mac = g.macFrame(dragState.dragStartShown->x + dx, dragState.dragStartShown->y + dy, dragState.dragStartShown->width, dragState.dragStartShown->height);
  const CGRect frame = davoz::CoherenceAppearance::placement(mac).windowFrame;
  // An unchanged frame returns before the trail logic too, so underlays are not begun until the
  // panel really moves.
  if (window.frame() == frame) return;
  auto& sw = switches;
  std::optional<int64_t> beginNow;
  // The trail must be started once per drag, which the id and dragging test ensures. Finished
  // prefetched underlays are installed right after the move below; otherwise the start is queued
  // on the main queue, so the move is not held up by it. The block holds the controller weakly and
  // may find it gone.
  if (sw.on(CoherenceSwitch::dragUnderlay) && dragState.drag.id() && !(underlayState.trail.id() == dragState.drag.id() && underlayState.trail.dragging())) {
    const int64_t id = *dragState.drag.id();
    const double now = coherenceUptime();
    // Underlays built at the press can be shown with this very move.
    if (usePrefetch && sw.on(CoherenceSwitch::underlayEarly) && underlayState.ulPrefetch && underlayState.ulPrefetch->out &&
        davoz::CoherenceDragStart::prefetchUsable(underlayState.ulPrefetch->id, underlayState.ulPrefetch->t0, id, now,
                                                  davoz::CoherenceDragStart::prefetchMaxAge)) {
      beginNow = id;
    } else {
      std::weak_ptr<CoherenceController> weak = shared_from_this();
      runloop::DispatchQueue::main()->async([weak, id] {
        if (auto self = weak.lock()) self->beginDragTrail(id);
      });
    }
  }
  // The flag is raised just around the frame change and then put back to its former value, not to
  // false, so a call made while it was already set does not clear it for the outer caller.
  const bool saved = applying;
  applying = true;
  if (frame.size != window.frame().size)
    window.setFrame(frame, false);
  else
    window.setFrameOrigin(frame.origin);
  applying = saved;
  if (beginNow) beginDragTrail(*beginNow);
  if (dragState.dragTimeline) dragState.dragTimeline->mark(davoz::CoherenceDragStart::Timeline::Event::move, coherenceUptime());
  if (sw.trace())
    switches.traceLine("macframe id=" + std::to_string(window.guestID) + " rect=" + rectText(vrect(g.guestRect(window.frame()))));
}

// Keeps at most one timer, for the predictor's next deadline; an older one is cancelled first. It
// fires 2 ms late so that the deadline has passed when it runs, and never sooner than 5 ms: a
// deadline 100 ms away waits 102 ms, an overdue one 5 ms. dragTickAt lets dragReconcile see
// whether an earlier deadline needs a new timer.
void CoherenceController::scheduleDragTick() {
  if (dragTick_) dragTick_->cancel();
  dragTick_.reset();
  dragState.dragTickAt.reset();
  auto next = dragState.drag.nextDeadline();
  if (!next) return;
  dragState.dragTickAt = next;
  const double now = coherenceUptime();
  std::weak_ptr<CoherenceController> weak = shared_from_this();
  dragTick_ = runloop::DispatchQueue::main()->asyncAfter(std::max(*next - now + 0.002, 0.005), [weak] {
    if (auto self = weak.lock()) self->dragTickFired();
  });
}

// The stored timer is cleared first because it has already fired. If tick reports a change, the
// release is settled and the window list applied; if not, and a deadline remains, a new timer is
// set, so the wait cannot end unnoticed.
void CoherenceController::dragTickFired() {
  dragTick_.reset();
  dragState.dragTickAt.reset();
  const double now = coherenceUptime();
  if (dragState.drag.tick(now)) {
    settleDragRelease(now);
    applyWindowList();
  } else if (dragState.drag.nextDeadline()) {
    scheduleDragTick();
  }
}

// Returns true just for the call that creates the link, which tells trackDrag to make the first
// move itself. The callback holds the controller weakly, so the link does not keep it alive.
bool CoherenceController::startDragLink(CoherenceWindow&) {
  if (dragState.dragLink) return false;
  std::weak_ptr<CoherenceController> weak = shared_from_this();
  dragState.dragLink = runloop::DisplayLink::make([weak](runloop::DisplayLink& link) {
    if (auto self = weak.lock()) self->dragFrame(link);
  });
  dragState.dragLink->setPreferredFrameRateRange(60, 120, 120);
  // Common modes: the link keeps firing while a mouse-tracking loop runs.
  dragState.dragLink->add(runloop::RunLoopMode::common);
  dragState.dragLinkLogged = false;
  return true;
}

// Runs for each display frame and places the panel under the live pointer, not the last mouse
// event's position. The link ends itself once the drag has left the dragging phase, the geometry
// is missing or the panel is gone, so no other code has to stop it in those cases.
void CoherenceController::dragFrame(runloop::DisplayLink& link) {
  auto panel = dragState.drag.id() ? windows.find(*dragState.drag.id()) : windows.end();
  if (dragState.drag.phase() != Phase::dragging || !geometry || panel == windows.end()) {
    stopDragLink();
    return;
  }
  if (!dragState.dragLinkLogged) {
    dragState.dragLinkLogged = true;
    // Logged once per link. A frame interval of 8.33 ms prints 120; the 0.001 floor keeps a zero
    // interval from dividing by zero.
    switches.traceLine(fmt("drag link hz=%.0f", 1 / std::max(link.targetTimestamp() - link.timestamp(), 0.001)));
  }
  placeDraggedPanel(*panel->second, *geometry, pointerInGuest(*geometry), false, false);
}

void CoherenceController::stopDragLink() {
  if (dragState.dragLink) dragState.dragLink->invalidate();
  dragState.dragLink.reset();
}

// The single place where a drag's temporary state is taken down. It acts only when the predictor
// hands over a release reason, so callers may call it after any step that might have ended the
// drag. Timer, link and trace memory go in every case; picture, start rect and press spot stay if
// the phase is armed.
void CoherenceController::settleDragRelease(double now) {
  auto reason = dragState.drag.takeRelease();
  if (!reason) return;
  // The trail outlives the drag: it is marked released and given a timer, since the guest may
  // still have to repaint what the window passed over. In the armed phase the button is still down
  // and the same drag can begin again, so the trail is left as it is.
  if (dragState.drag.phase() != Phase::armed && underlayState.trail.id()) {
    if (underlayState.trail.dragging()) underlayState.trail.released(now);
    scheduleTrailTick();
  }
  std::string line = "drag release reason=" + releaseName(*reason);
  // Time from the button release to now: up at 10.000 s and settled at 10.120 s prints
  // "settle=120ms". A drag that ended with the button still down has no such time.
  if (auto up = dragState.drag.upAt()) line += fmt(" settle=%.0fms", (now - *up) * 1000);
  switches.traceLine(line);
  switch (*reason) {
    case Release::snapped:
    case Release::timeout:
    case Release::aborted:
      base::logInfo(base::LogTag::seamless, "sürükleme tahmini bırakıldı: " + releaseName(*reason));
      break;
    case Release::rejected:
      // The guest did not follow a speculated drag, so the caption memory is told that this spot
      // of this process's window, at this dpi, does not drag. That can change the verdict of a
      // later press there.
      if (dragState.dragSpot) {
        dragState.caption.rejected(dragState.dragSpot->process, dragState.dragSpot->local, dragState.dragSpot->dpi);
        base::logInfo(base::LogTag::seamless, "öngörülü sürükleme tutmadı (" + guestLogText(dragState.dragSpot->process.value_or("?")) + " " +
            std::to_string(dragState.dragSpot->local.fromLeft) + "," + std::to_string(dragState.dragSpot->local.y) + "): geri alındı");
      }
      break;
    default:
      break;
  }
  if (dragTick_) dragTick_->cancel();
  dragTick_.reset();
  dragState.dragTickAt.reset();
  stopDragLink();
  dragState.dragLastSrc.clear();
  // A rejected speculation leaves the button down: the press keeps its picture and spot.
  if (dragState.drag.phase() == Phase::armed) return;
  dragState.dragSnapshot.reset();
  dragState.dragStartShown.reset();
  dragState.dragSpot.reset();
}

// The counterpart to the rejection: once the guest itself moves the window, the press spot is
// confirmed as one that drags. The learned flag makes this happen once per press, however many
// lists follow.
void CoherenceController::learnDragCaption() {
  if (!dragState.dragSpot || dragState.dragSpot->learned) return;
  dragState.dragSpot->learned = true;
  dragState.caption.confirmed(dragState.dragSpot->process, dragState.dragSpot->local, dragState.dragSpot->dpi);
  if (dragState.drag.engagedAt() && dragState.drag.speculatedAt())
    switches.traceLine(fmt("drag confirmed after=%.0fms", (*dragState.drag.engagedAt() - *dragState.drag.speculatedAt()) * 1000));
}

// --- The dragged window's picture ---

ui::CALayer::Contents CoherenceController::takeDragSnapshot(surface::IOSurface& surface, const VRect& rect, int64_t id) {
  // The guest surface is one composed picture, so where another window lies over this one the
  // copied pixels are not its own. The covering rects are handed to dragTaint, which remembers
  // those parts as tainted until a better picture can be taken.
  std::vector<CGRect> covering;
  if (lastList && !lastList->windows.empty()) {
    auto occ = davoz::CoherenceOcclusion::occluders(davoz::CoherencePlan::visibleBottomToTop(*lastList), {}, {});
    if (auto o = occ.find(id); o != occ.end()) covering = o->second;
  }
  dragState.dragTaint.snapshot(rect, covering);
  if (switches.trace()) {
    std::string list = "[";
    for (size_t i = 0; i < dragState.dragTaint.rects().size(); ++i) list += (i ? ", \"" : "\"") + rectText(dragState.dragTaint.rects()[i]) + "\"";
    const int64_t seq = frameState.frameSync ? frameState.frameSync->log()->lastSeq() : -1;
    switches.traceLine("drag snapshot take id=" + std::to_string(id) + " rect=" + rectText(rect) +
                   " occ=" + std::to_string(covering.size()) + " taint=" + list + "] seq=" + std::to_string(seq));
  }
  // The taint rects are in guest coordinates, the cropped image starts at the window's corner. A
  // taint at 150,80 in a window at 100,50 becomes 50,30.
  std::vector<VRect> local;
  for (auto r : dragState.dragTaint.rects()) local.push_back({r.x - rect.x, r.y - rect.y, r.width, r.height});
  auto image = cropWindowImage(surface, rect, local, switches.on(CoherenceSwitch::snapFast));
  // Empty contents signal failure; callers test for that before they store a snapshot, and the
  // drag then goes on with the live surface.
  if (!image) return {};
  return image;
}

void CoherenceController::refreshDragSnapshot(int64_t id, bool occluded, bool drawn, bool fast, const VRect& shown,
                                              double now, const VRect& target, const VRect& full) {
  // A picture without taint is never replaced during the drag; only one that caught parts of other
  // windows is worth taking again.
  if (!dragState.dragTaint.tainted() || !dragState.dragSnapshot) return;
  auto& sw = switches;
  std::optional<int64_t> seq;
  // The sequence number is given only when frame sync can be relied on for this drag. Without it
  // dragTaint has to decide without knowing which frame it is looking at.
  if (sw.on(CoherenceSwitch::taintFast) && frameState.frameSync && frameSyncActive() && !dragState.dragFrozen) seq = frameState.frameSync->log()->lastSeq();
  if (!dragState.dragTaint.update(occluded, drawn, now, fast, seq, dirtyReader(frameState.frameSync))) {
    // Not ready yet, so another pass is asked for just after the next time the taint wants
    // checking. The added 0.1 ms makes sure that time has passed when the pass runs.
    if (auto next = dragState.dragTaint.nextCheck(now)) scheduleApply(std::max(*next, now) + 1e-4);
    return;
  }
  std::optional<VRect> rect;
  if (sw.on(CoherenceSwitch::taintClip))
    rect = davoz::CoherenceDragTaint::refreshRect(shown, target, full, dragState.drag.start(), dragState.dragSnapshot->rect);
  else if (dragState.dragSnapshot->rect.width == shown.width && dragState.dragSnapshot->rect.height == shown.height)
    rect = shown;
  // Either no rect fits, or, with clipping off, the shown size differs from the picture's. The old
  // picture then stays, still tainted, and a later pass tries again. The same holds below for a
  // rect that reaches outside the surface, where there are no pixels to copy.
  if (!rect) return;
  auto s = surfaceOf(contents);
  if (!s || rect->x < 0 || rect->y < 0 || rect->x + rect->width > surfaceW || rect->y + rect->height > surfaceH) return;
  auto image = cropWindowImage(*s, *rect, {}, sw.on(CoherenceSwitch::snapFast));
  if (!image) return;
  // The new picture is stored before the taint is cleared, so a failed copy above leaves both
  // untouched.
  dragState.dragSnapshot = DragSnapshot{image, *rect, true};
  dragState.dragTaint.reset();
  switches.traceLine("drag snapshot refreshed id=" + std::to_string(id) + (fast ? " fast" : ""));
}

// --- The trail and the underlays ---

void CoherenceController::beginDragTrail(int64_t id) {
  auto& sw = switches;
  // This may run from the main queue some time after the move that asked for it, so it checks
  // again that the same drag is still going on and that no other call has started its trail.
  if (!sw.on(CoherenceSwitch::dragUnderlay) || dragState.drag.id() != id || !dragState.drag.active()) return;
  if (underlayState.trail.id() == id && underlayState.trail.dragging()) return;
  const double now = coherenceUptime();
  // A trail of another window is ended, with its underlays, before the new one begins. If the same
  // window is dragged again while its trail is still fading, the trail goes on and its underlays
  // are kept, so no new job is started.
  const bool fresh = underlayState.trail.id() != id;
  if (fresh) endDragTrail();
  const auto m = davoz::CoherenceDragTrail::margins(lastList ? lastList->dpi : std::nullopt);
  underlayState.trail.shadow = {m[0], m[1], m[2], m[3]};
  auto shown = frameState.lastShown.find(id);
  underlayState.trail.begin(id, shown != frameState.lastShown.end() ? vrect(shown->second) : dragState.dragClip, now);
  underlayState.trail.list(dragState.dragClip, now);
  if (trailTick_) trailTick_->cancel();
  trailTick_.reset();
  if (fresh && !std::holds_alternative<std::monostate>(contents) && geometry) {
    if (sw.on(CoherenceSwitch::underlayEarly) && underlayState.ulPrefetch &&
        davoz::CoherenceDragStart::prefetchUsable(underlayState.ulPrefetch->id, underlayState.ulPrefetch->t0, id, now,
                                                  davoz::CoherenceDragStart::prefetchMaxAge)) {
      // Raising the generation makes results from earlier jobs useless at installUnderlays. A
      // finished prefetch is installed now; one still running is given the generation and installs
      // itself on completion. The record is moved out and cleared before installing, because
      // installUnderlays applies the window list.
      ++underlayState.underlayGen;
      if (underlayState.ulPrefetch->out) {
        auto done = std::move(*underlayState.ulPrefetch);
        underlayState.ulPrefetch.reset();
        installUnderlays(underlayState.underlayGen, std::move(*done.out), done.seq, done.t0);
      } else {
        underlayState.ulPrefetch->gen = underlayState.underlayGen;  // its completion installs them
      }
      return;
    }
    // No usable prefetch, perhaps because it belongs to another window or is too old, so the crops
    // are copied now and shown when the job completes.
    underlayState.ulPrefetch.reset();
    std::weak_ptr<CoherenceController> weak = shared_from_this();
    startUnderlayJob(id, contents, *geometry, true,
                     [weak](int64_t gen, std::vector<UnderlayResult> results, std::optional<int64_t> seq, double t0) {
                       if (auto self = weak.lock()) self->installUnderlays(gen, std::move(results), seq, t0);
                     },
                     now);
  }
}

std::vector<CGRect> CoherenceController::dragTrailRects(const std::vector<GuestWindowInfo>& list, double now) {
  // Also the trail's upkeep, so it must run with each list: it records the window's new place,
  // notices a drag that has gone idle and ends the trail once it has settled, its window has left
  // the list or the switch is off.
  if (!underlayState.trail.id()) return {};
  if (!switches.on(CoherenceSwitch::dragUnderlay)) {
    endDragTrail();
    return {};
  }
  auto it = std::find_if(list.begin(), list.end(), [&](const GuestWindowInfo& w) { return w.id == underlayState.trail.id(); });
  if (it == list.end()) {
    endDragTrail();
    return {};
  }
  const int64_t x0 = std::max<int64_t>(it->x, 0), y0 = std::max<int64_t>(it->y, 0);
  const VRect clip{int(x0), int(y0), int(std::min<int64_t>(surfaceW, it->x + it->width) - x0),
                   int(std::min<int64_t>(surfaceH, it->y + it->height) - y0)};
  if (clip.width > 0 && clip.height > 0) underlayState.trail.list(clip, now);
  // With no trustworthy frames there is no word of what the guest has repainted, so the trail's
  // parts expire by time instead.
  if (!frameSyncActive() || dragState.dragFrozen) underlayState.trail.age(now);
  if (dragState.drag.phase() == Phase::idle && underlayState.trail.dragging()) underlayState.trail.released(now);
  if (underlayState.trail.settled(now)) {
    endDragTrail();
    return {};
  }
  scheduleTrailTick();
  // The trail is kept going but not reported until underlays exist, since there is nothing yet to
  // show in those places.
  if (underlayState.underlays.empty()) return {};
  std::vector<CGRect> out;
  for (auto& r : underlayState.trail.rects()) out.push_back(CGRect(r.x, r.y, r.width, r.height));
  return out;
}

// Makes sure a released trail ends even if the guest sends no more lists. The deadline is the
// trail's recent span after the later of release and last drawing, but at most 1.5 s after
// release. Released at 10.0, last drawn at 10.2 and a span of 0.5 give 10.7; drawing that goes on
// cannot push it past 11.5.
void CoherenceController::scheduleTrailTick() {
  if (!underlayState.trail.id() || underlayState.trail.dragging() || !underlayState.trail.releasedAt() || trailTick_) return;
  const double now = coherenceUptime();
  const double released = *underlayState.trail.releasedAt();
  const double deadline =
      std::min(std::max(now, underlayState.trail.recent + std::max(released, underlayState.trail.lastDrawnTime().value_or(released))), released + 1.5);
  std::weak_ptr<CoherenceController> weak = shared_from_this();
  trailTick_ = runloop::DispatchQueue::main()->asyncAfter(std::max(deadline - now + 0.002, 0.005), [weak] {
    auto self = weak.lock();
    if (!self) return;
    // Cleared before the list is applied, because scheduleTrailTick does nothing while a timer is
    // held and the pass may need a new one.
    self->trailTick_.reset();
    self->applyWindowList();
  });
}

// Raising the generation drops the results of copies and refreshes still under way. The panels'
// underlays are emptied while the map still names them, and then the map is cleared; in the other
// order the old pictures would stay on the panels.
void CoherenceController::endDragTrail() {
  if (underlayState.trail.id()) switches.traceLine("drag trail end");
  underlayState.trail.cancel();
  ++underlayState.underlayGen;
  if (trailTick_) trailTick_->cancel();
  trailTick_.reset();
  for (auto& [id, u] : underlayState.underlays)
    if (auto p = windows.find(id); p != windows.end()) p->second->setUnderlay({}, {}, std::nullopt, CGRect(0, 0, 1, 1));
  underlayState.underlays.clear();
}

bool CoherenceController::startUnderlayJob(int64_t id, const ui::CALayer::Contents& frame,
                                           const davoz::CoherenceGeometry& g, bool bumpGeneration,
                                           UnderlayCompletion completion, double now) {
  struct Job {
    int64_t id;
    VRect crop;
    bool upper;
  };
  // Chooses the windows on the calling thread, copies their pixels on a background queue and
  // returns to the main queue with the results. It returns false, and never calls the completion,
  // when no window qualifies: each needs a panel and a non-empty last crop.
  std::vector<Job> jobs;
  int64_t area = 0;
  for (auto [wid, upper] :
       davoz::CoherenceDragTrail::underlayJobs(order, id, switches.on(CoherenceSwitch::upperUnderlay))) {
    auto crop = frameState.lastCrops.find(wid);
    if (!windows.count(wid) || crop == frameState.lastCrops.end() || crop->second.width <= 0 || crop->second.height <= 0) continue;
    area += crop->second.width * crop->second.height;
    // Ends the choice rather than skipping one window, so a smaller window later in the order is
    // left out as well.
    if (area > kUnderlayBudget) break;
    jobs.push_back({wid, vrect(crop->second), upper});
  }
  if (jobs.empty()) return false;
  // A prefetch passes false: it is only a guess that a drag will follow and must not invalidate
  // the underlays of a trail that is still showing.
  if (bumpGeneration) ++underlayState.underlayGen;
  const int64_t gen = underlayState.underlayGen;
  // Read before the pixels are copied. A change that lands during the copy then has a higher
  // number and counts as dirty at the next refresh, whether or not the copy caught it.
  const std::optional<int64_t> seq = frameState.frameSync ? std::optional<int64_t>(frameState.frameSync->log()->lastSeq()) : std::nullopt;
  const int64_t guestW = g.guestW, guestH = g.guestH;
  std::weak_ptr<CoherenceController> weak = shared_from_this();
  runloop::DispatchQueue::global(base::QoS::userInteractive)->async([=] {
    std::vector<UnderlayResult> results;
    for (const auto& j : jobs) {
      // A surface is copied crop by crop, because the guest keeps drawing into it. An image is
      // shared whole and the crop becomes a fraction of the guest's size: x=480, width 960 of 1920
      // gives 0.25 and 0.5.
      if (auto s = surfaceOf(frame)) {
        auto [copy, samples] = copySurfaceCrop(*s, j.crop, 24);
        if (!copy) continue;
        results.push_back({j.id, j.crop, copy, CGRect(0, 0, 1, 1), std::move(samples), j.upper});
      } else if (auto* image = std::get_if<std::shared_ptr<ui::NSImage>>(&frame); image && *image) {
        results.push_back({j.id, j.crop, *image,
                           CGRect(double(j.crop.x) / guestW, double(j.crop.y) / guestH, double(j.crop.width) / guestW,
                                  double(j.crop.height) / guestH),
                           sampleImage(**image, j.crop, 24), j.upper});
      }
    }
    runloop::DispatchQueue::main()->async([weak, completion, gen, results = std::move(results), seq, now]() mutable {
      if (weak.lock()) completion(gen, std::move(results), seq, now);
    });
  });
  return true;
}

void CoherenceController::installUnderlays(int64_t generation, std::vector<UnderlayResult> results,
                                           std::optional<int64_t> seq, double t0) {
  // Results for an ended or replaced trail are dropped here. This is what makes it harmless to
  // leave a running job uncancelled.
  if (generation != underlayState.underlayGen || !underlayState.trail.id()) return;
  const auto rects = underlayState.trail.rects();
  int upper = 0;
  for (auto& r : results) {
    if (!windows.count(r.id)) continue;
    // The dragged window covered these places when the frame was copied, so the underlay's pixels
    // there are not its own and are marked unknown. Upper underlays have no such parts.
    const std::vector<VRect> unknown = r.upper ? std::vector<VRect>{} : rects;
    // The fill colour stands in for the unknown parts. It comes from the samples or, failing that,
    // from the colour remembered for this window; just a freshly found colour is written back.
    std::optional<uint32_t> cached;
    if (auto c = underlayState.underlayColors.find(r.id); c != underlayState.underlayColors.end()) cached = c->second;
    auto fill = davoz::CoherenceDragTrail::underlayFill(r.samples, unknown, cached);
    if (fill && fill->fresh) underlayState.underlayColors[r.id] = fill->rgb;
    underlayState.underlays[r.id] = Underlay{r.crop, r.contents, r.contentsRect, unknown,
                               fill ? std::optional<uint32_t>(fill->rgb) : std::nullopt, r.upper, std::nullopt, seq};
    if (r.upper) ++upper;
  }
  char line[128];
  std::snprintf(line, sizeof line, "drag underlay n=%d upper=%d ready=%.1fms unknown=%d", int(results.size()), upper,
                (coherenceUptime() - t0) * 1000, int(rects.size()));
  if (dragState.dragTimeline) dragState.dragTimeline->mark(davoz::CoherenceDragStart::Timeline::Event::underlay, coherenceUptime());
  switches.traceLine(line);
  applyWindowList();
}

void CoherenceController::prefetchUnderlays(int64_t id, double now) {
  if (std::holds_alternative<std::monostate>(contents) || !geometry) return;
  // The token ties the job to this press. The record below is written after the job starts, but
  // the completion comes through the main queue and so cannot run before this call there has
  // returned. Gen and results start empty and are filled by whichever happens first, the trail or
  // the completion.
  const int64_t token = ++underlayState.ulPrefetchToken;
  std::weak_ptr<CoherenceController> weak = shared_from_this();
  const bool started = startUnderlayJob(
      id, contents, *geometry, false,
      [weak, token](int64_t gen, std::vector<UnderlayResult> results, std::optional<int64_t> seq, double t0) {
        if (auto self = weak.lock()) self->prefetchFinished(std::move(results), gen, seq, token, t0);
      },
      now);
  if (!started) return;
  const std::optional<int64_t> seq = frameState.frameSync ? std::optional<int64_t>(frameState.frameSync->log()->lastSeq()) : std::nullopt;
  underlayState.ulPrefetch = UnderlayPrefetch{id, now, seq, token, std::nullopt, std::nullopt};
}

void CoherenceController::prefetchFinished(std::vector<UnderlayResult> results, int64_t, std::optional<int64_t> seq,
                                           int64_t token, double t0) {
  // If the trail began first it left its generation in the record, and the underlays are installed
  // at once. Otherwise the results wait there for a move to claim them. A different token means a
  // newer press owns the record.
  if (!underlayState.ulPrefetch || underlayState.ulPrefetch->token != token) return;
  if (auto gen = underlayState.ulPrefetch->gen) {
    underlayState.ulPrefetch.reset();
    installUnderlays(*gen, std::move(results), seq, t0);
    return;
  }
  underlayState.ulPrefetch->out = std::move(results);
}

void CoherenceController::underlayRefreshFinished(int64_t generation, std::vector<UnderlayRefreshItem> items,
                                                  int64_t seq, double t0) {
  // Cleared before the generation check: if a stale result returned with the flag still set, no
  // refresh would ever start again.
  underlayState.underlayRefreshBusy = false;
  if (generation != underlayState.underlayGen || !underlayState.trail.id()) return;
  int64_t pixels = 0;
  for (auto& item : items) {
    auto u = underlayState.underlays.find(item.id);
    // The underlay may have been removed or rebuilt with another crop while the copy ran; the new
    // picture would then not fit it.
    if (u == underlayState.underlays.end() || u->second.crop != item.crop) continue;
    auto& ul = u->second;
    ul.contents = item.surface;
    ul.unknown = item.rest;
    // The number never goes back. Had refreshUnderlays already advanced it to 90, a result for 85
    // leaves 90 in place.
    ul.refreshedSeq = ul.refreshedSeq ? std::max(*ul.refreshedSeq, seq) : seq;
    pixels += item.pixels;
    auto p = windows.find(item.id);
    if (ul.installedAt && geometry && p != windows.end()) {
      // The panel takes points, the underlay is kept in guest pixels. With scale 2 a part 100
      // pixels wide becomes 50; a scale of zero or less counts as 1. An underlay not yet installed
      // on its panel is only updated in the map.
      const double s = geometry->scale > 0 ? geometry->scale : 1;
      std::vector<CGRect> local;
      for (auto& r : davoz::CoherenceDragTrail::localUnknown(ul.unknown, ul.crop))
        local.push_back(CGRect(r.minX() / s, r.minY() / s, r.width() / s, r.height() / s));
      p->second->setUnderlay(ul.contents, local, ul.color, ul.contentsRect);
    }
  }
  char line[128];
  std::snprintf(line, sizeof line, "drag ulrefresh n=%d seq=%d px=%d took=%.1fms", int(items.size()), int(seq),
                int(pixels), (coherenceUptime() - t0) * 1000);
  switches.traceLine(line);
}

// --- The underlays after a committed move ---

void CoherenceController::refreshUnderlays(double now) {
  // Replaces old underlay pixels with ones the guest has since repainted. One refresh runs at a
  // time, and only with frames that can be relied on, since the copy depends on knowing which
  // commit the surface shows.
  auto& sw = switches;
  if (!sw.on(CoherenceSwitch::underlayRefresh) || !sw.on(CoherenceSwitch::dragUnderlay) || underlayState.underlays.empty() ||
      underlayState.underlayRefreshBusy || !frameSyncActive() || dragState.dragFrozen || !underlayState.trail.id())
    return;
  const int64_t d = *underlayState.trail.id();
  auto c = frameState.commitsNow.find(d);
  auto drawn = frameState.lastShown.find(d);
  auto frame = surfaceOf(contents);
  // Needs a full commit of the dragged window and the place where it was drawn. Without that place
  // the copy could take the dragged window's own pixels into the windows beneath it.
  if (c == frameState.commitsNow.end() || !c->second.full || drawn == frameState.lastShown.end() || !frame) return;
  auto exclusion = underlayState.trail.exclusion(vrect(drawn->second));
  if (!exclusion) return;
  const auto& log = frameState.frameSync->log();
  auto [after, complete] = log->frames(c->second.seq);
  // Anything drawn after the commit may be half finished and is added to the exclusion. If the log
  // no longer holds all those frames, the unsettled parts cannot be named and the refresh is left
  // for a later call.
  if (!complete) return;
  for (auto& f : after) exclusion->insert(exclusion->end(), f.rects.begin(), f.rects.end());
  std::vector<UnderlayRefreshJob> jobs;
  std::map<int64_t, std::vector<VRect>> unknown;
  for (auto& [id, u] : underlayState.underlays) {
    auto s = surfaceOf(u.contents);
    if (!windows.count(id) || !s) continue;
    // An unset value means the changes are not known, while an empty list means that nothing
    // changed. It is set only when the log reaches back to the last refresh, and only frames up to
    // the commit count.
    std::optional<std::vector<VRect>> dirty;
    if (u.refreshedSeq) {
      auto [since, whole] = log->frames(*u.refreshedSeq);
      if (whole) {
        dirty.emplace();
        for (auto& f : since)
          if (f.seq <= c->second.seq) dirty->insert(dirty->end(), f.rects.begin(), f.rects.end());
      }
    }
    auto [copy, rest] = davoz::CoherenceDragTrail::underlayRefresh(u.crop, u.unknown, dirty, *exclusion);
    if (!copy.empty()) {
      jobs.push_back({id, u.crop, s, copy, rest});
      unknown[id] = u.unknown;
    } else {
      // Nothing to copy, so the underlay is current up to this commit and the next look at the log
      // can start from here.
      u.refreshedSeq = u.refreshedSeq ? std::max(*u.refreshedSeq, c->second.seq) : c->second.seq;
    }
  }
  if (jobs.empty()) return;
  underlayState.underlayRefreshBusy = true;
  const int64_t gen = underlayState.underlayGen, seq = c->second.seq;
  std::weak_ptr<CoherenceController> weak = shared_from_this();
  runloop::DispatchQueue::global(base::QoS::userInteractive)->async([weak, jobs, frame, log, seq, unknown, gen, now] {
    auto items = runUnderlayRefresh(jobs, frame, log, seq, unknown);
    runloop::DispatchQueue::main()->async([weak, items = std::move(items), gen, seq, now]() mutable {
      if (auto self = weak.lock()) self->underlayRefreshFinished(gen, std::move(items), seq, now);
    });
  });
}

std::vector<CoherenceController::UnderlayRefreshItem> CoherenceController::runUnderlayRefresh(
    const std::vector<UnderlayRefreshJob>& jobs, const std::shared_ptr<surface::IOSurface>& frame,
    const std::shared_ptr<davoz::VDisplayDirtyLog>& log, int64_t seq,
    const std::map<int64_t, std::vector<VRect>>& unknown) {
  // Runs on the background queue and works only on its arguments, without touching the
  // controller's state. Each result is a fresh surface; the one a panel is showing is read but not
  // written.
  std::vector<UnderlayRefreshItem> items;
  for (const auto& job : jobs) {
    auto fresh = refreshedUnderlaySurface(*job.surface, job.crop, *frame, job.copy);
    if (!fresh) continue;
    // Read after the copy: whatever the guest changed since the commit may have been copied
    // half-way, so those parts keep the old picture.
    std::vector<VRect> changed;
    if (auto [frames, complete] = log->frames(seq); complete) {
      for (auto& f : frames) changed.insert(changed.end(), f.rects.begin(), f.rects.end());
    } else {
      // With gaps in the log any part may have changed, so the whole crop counts as changed and
      // everything copied is undone.
      changed.push_back(job.crop);
    }
    // The overlap of each copied part with each changed part. A copy of 0,0 100x100 and a change
    // of 80,50 40x40 give 80,50 20x40; rects that only touch give nothing.
    std::vector<VRect> reverted;
    for (auto& c : job.copy)
      for (auto& ch : changed) {
        const int x0 = std::max(c.x, ch.x), y0 = std::max(c.y, ch.y);
        const int x1 = std::min(c.x + c.width, ch.x + ch.width), y1 = std::min(c.y + c.height, ch.y + ch.height);
        if (x1 > x0 && y1 > y0) reverted.push_back({x0, y0, x1 - x0, y1 - y0});
      }
    auto rest = job.rest;
    if (!reverted.empty()) {
      const std::pair<int64_t, int64_t> origin{job.crop.x, job.crop.y};
      copyRects(*job.surface, origin, *fresh, origin, reverted);
      // Where the restored old pixels were unknown before, they are unknown again and must go back
      // into the rest list. Otherwise the underlay would show them as real content instead of the
      // fill colour.
      auto u = unknown.find(job.id);
      for (auto& r : reverted)
        if (u != unknown.end())
          for (auto& k : u->second) {
            const int x0 = std::max(r.x, k.x), y0 = std::max(r.y, k.y);
            const int x1 = std::min(r.x + r.width, k.x + k.width), y1 = std::min(r.y + r.height, k.y + k.height);
            if (x1 > x0 && y1 > y0) rest.push_back({x0, y0, x1 - x0, y1 - y0});
          }
    }
    int64_t pixels = 0;
    // Counts just the pixels that stay refreshed, for the trace. In the example above 10000 less
    // 800 leaves 9200.
    for (auto& r : davoz::CoherenceFrameSync::subtract(job.copy, reverted)) pixels += int64_t(r.width) * r.height;
    items.push_back({job.id, job.crop, fresh, rest, pixels});
  }
  return items;
}

}  // namespace pivla

namespace pivla {

// Called for the dragged window's list entry to square the guest's report with the prediction. It
// first tells the predictor and the trail what the guest has done, then refreshes the picture if
// possible, and last overrides crop, place, picture and unitRect. If no drag is active those four
// keep the caller's values.
void CoherenceController::dragReconcile(const GuestWindowInfo& w, const CoherencePixelRect& target,
                                        const CoherencePixelRect& shown,
                                        const std::map<int64_t, std::vector<CGRect>>& occluders, double now,
                                        bool syncing, CoherencePixelRect& crop, bool& place,
                                        ui::CALayer::Contents& picture, std::optional<CGRect>& unitRect) {
  auto& sw = switches;
  const int64_t id = w.id;
  const VRect S = vrect(shown), T = vrect(target), G = listRect(w);
  // Proof that the guest's pixels have caught up with its list: frames are synced and the shown
  // rect equals the target. The predictor and the picture refresh both depend on it.
  const bool drawn = syncing && S == T && !dragState.dragFrozen;
  if (dragState.drag.guest(id, G, drawn, now)) {
    // The guest has begun to move the window and nothing has ended the drag, so the guess about
    // the press spot was right and is remembered.
    if (dragState.drag.engagedAt() && !dragState.drag.lastRelease()) {
      switches.traceLine("drag engage id=" + std::to_string(id) + " frozen=" + boolText(dragState.dragFrozen));
      learnDragCaption();
    }
    settleDragRelease(now);
  } else if (dragState.drag.phase() == Phase::settling) {
    // A new report can bring the deadline forward. The timer is replaced only if none is set or
    // the new deadline is earlier, which avoids restarting it with each list.
    if (auto next = dragState.drag.nextDeadline(); next && (!dragState.dragTickAt || *next < *dragState.dragTickAt)) scheduleDragTick();
  }
  if (underlayState.trail.id() == id && syncing && !dragState.dragFrozen) underlayState.trail.drawn(S, now);
  const bool fast = sw.on(CoherenceSwitch::taintFast) && syncing && !dragState.dragFrozen && dragState.dragSnapshot &&
                    davoz::CoherenceDragTaint::fastRefresh(S, T, dragState.dragSnapshot->rect);
  bool occluded = false;
  if (auto o = occluders.find(id); o != occluders.end()) occluded = !o->second.empty();
  refreshDragSnapshot(id, occluded, drawn, fast, S, now, T, G);
  if (!dragState.drag.active() || !dragState.dragStartShown) return;
  std::string label;
  VRect source;
  if (dragState.dragSnapshot) {
    // The still picture keeps its own rect as the crop, wherever the guest's window is by now. A
    // picture cut to the window must be shown in full, hence the unit rect.
    picture = dragState.dragSnapshot->image;
    source = dragState.dragSnapshot->rect;
    crop = {source.x, source.y, source.width, source.height};
    if (dragState.dragSnapshot->unit) unitRect = CGRect(0, 0, 1, 1);
    label = dragState.dragFrozen ? "frozen" : "snapshot";
  } else {
    // With no picture the live surface is shown from the committed place, limited to the size at
    // the press, because the panel keeps that size during the drag.
    crop = {shown.x, shown.y, std::min<int64_t>(dragState.dragStartShown->width, shown.width),
            std::min<int64_t>(dragState.dragStartShown->height, shown.height)};
    source = vrect(crop);
    label = S == T ? "live" : "committed";
  }
  // Tells the caller not to place the panel: the guest's position lags behind the prediction and
  // would pull the panel back.
  place = false;
  const std::string src = label + " " + rectText(source);
  if (src != dragState.dragLastSrc) {
    dragState.dragLastSrc = src;
    switches.traceLine("drag show id=" + std::to_string(id) + " src=" + src);
  }
}

}  // namespace pivla
