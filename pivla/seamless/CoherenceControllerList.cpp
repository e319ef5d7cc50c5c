// Window-list application: the panels of the last guest list, their stacking and reveal.
#include "pivla/seamless/CoherenceController.h"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "base/Log.h"
#include "pivla/seamless/CoherenceSwitches.h"
#include "pivla/seamless/CoherenceTestCommands.h"
#include "pivla/seamless/CoherenceText.h"
#include "pivla/window/GuestView.h"
#include "pivla/window/GuestWindowController.h"
#include "platform/ui/Animation.h"
#include "platform/ui/Application.h"
#include "platform/ui/Screen.h"
#include "vmm/display/vdisplay/VDisplayPresenter.h"
#include "vmm/seamless/CoherenceOcclusion.h"

namespace pivla {

using davoz::AgentMessage;
using davoz::CoherencePixelRect;
using davoz::GuestWindowAction;
using davoz::GuestWindowInfo;
using davoz::GuestWindowKind;

namespace {

// The target: the guest window clipped to the guest frame.
CoherencePixelRect clipped(const GuestWindowInfo& w, int64_t surfaceW, int64_t surfaceH) {
  // A window at x -50 and 300 wide becomes left 0 and width 250. One wholly outside gets a width
  // or height of zero or less: x 2000 on a 1920 surface gives -80. Callers must test the size
  // before use, as applyWindowList does.
  const int64_t left = std::max<int64_t>(w.x, 0), top = std::max<int64_t>(w.y, 0);
  const int64_t right = std::min<int64_t>(w.x + w.width, surfaceW), bottom = std::min<int64_t>(w.y + w.height, surfaceH);
  return {left, top, right - left, bottom - top};
}

}  // namespace

// --- The window list ---

void CoherenceController::scheduleApply(double at) {
  const double now = coherenceUptime();
  // One run is pending at a time, and the earlier wins. With a run due at 10.00, a request for
  // 10.05 is dropped, while one for 9.98 replaces it. A pending run overdue by more than a
  // millisecond is replaced as well. Whoever still needs a later run has to ask again during the
  // earlier one.
  if (applyAt_ && applyAt_->first <= at && applyAt_->first > now - 0.001) return;
  if (applyAt_) applyAt_->second->cancel();
  std::weak_ptr<CoherenceController> weak = shared_from_this();
  auto item = std::make_shared<runloop::WorkItem>([weak] {
    auto self = weak.lock();
    if (!self) return;
    // Cleared before the list is applied, since applying may schedule the next run, which must not
    // be measured against this spent one.
    self->applyAt_.reset();
    self->applyWindowList();
  });
  applyAt_ = std::make_pair(at, item);
  runloop::DispatchQueue::main()->asyncAfter(std::max(at - now, 0.0), item);
}

std::vector<GuestWindowInfo> CoherenceController::windowsNeedingPanels(const std::vector<GuestWindowInfo>& list) const {
  std::vector<GuestWindowInfo> out;
  for (auto& w : list) {
    auto it = windows.find(w.id);
    // A panel's kind is fixed when it is made, so a window whose kind has changed counts as new,
    // just as in applyPanel.
    if (it == windows.end() || it->second->kind != w.kind) out.push_back(w);
  }
  return out;
}

// Keeps the order of the list given, bottom to top, and skips windows without a panel. The result
// is compared with the stored order to tell whether restacking is needed.
std::vector<int64_t> CoherenceController::panelOrder(const std::vector<GuestWindowInfo>& list) const {
  std::vector<int64_t> out;
  for (auto& w : list)
    if (windows.count(w.id)) out.push_back(w.id);
  return out;
}

// Ends the starting phase, with lastList already set. It must run before the first panels are
// made, because fadeInPending tells applyPanel to create them transparent.
void CoherenceController::activate() {
  starting = false;
  if (startTimeout_) startTimeout_->cancel();
  startTimeout_.reset();
  removeFailureBanner();
  fadeInPending = fadeDuration() > 0;
  hideVMWindow();
  base::logInfo(base::LogTag::seamless, "etkin (" + std::to_string(lastList->windows.size()) + " pencere)");
  if (displayPathNotice) displayPathNotice->scheduleAfterActivation();
  changed();
}

void CoherenceController::detachPanel(int64_t id) {
  auto it = windows.find(id);
  if (it == windows.end()) return;
  // This copy keeps the panel alive after it leaves the map and the unrevealed list. By the time
  // detach runs, a lookup by id no longer finds it.
  auto panel = it->second;
  windows.erase(it);
  std::erase(unrevealed, panel);
  panel->detach();
}

bool CoherenceController::pointerOverWindow() const {
  if (!active) return false;
  for (const auto& [id, panel] : windows)
    if (panel->pointerInside()) return true;
  return false;
}

void CoherenceController::applyWindowList() {
  if (!active || !lastList) return;
  // A list made for another surface size has coordinates that do not fit this one, so it is only
  // noted as seen and not applied.
  if (lastList->screenW != surfaceW || lastList->screenH != surfaceH) {
    listSeenOfOtherSize_ = true;
    return;
  }
  auto g = currentGeometry();
  // Without geometry or a picture nothing is touched and the starting phase goes on; activate
  // comes only after this check.
  if (!g || std::holds_alternative<std::monostate>(contents)) return;
  geometry = g;
  if (starting) activate();
  // Stays set to the end of the method and is cleared only by its last line. An early return added
  // below would leave windowBecameKey and windowMoved ignoring the user.
  applying = true;
  frameState.commitsNow.clear();
  // A copy, so the whole pass works from one list even if lastList is replaced meanwhile.
  const auto list = *lastList;
  auto& sw = switches;

  const auto visible = davoz::CoherencePlan::visibleBottomToTop(list);
  const bool toMac = parts_.host.notificationsToMac();
  // Panels are made for this set, while the occluders further down are worked out from the visible
  // one.
  const auto mac = davoz::CoherenceToast::macWindows(visible, toMac, list.foreground);
  std::set<int64_t> ids;
  for (auto& w : mac) ids.insert(w.id);

  // Closing: panels of windows no longer shown.
  std::vector<int64_t> gone;
  for (auto& [id, p] : windows)
    if (!ids.count(id)) gone.push_back(id);
  for (int64_t id : gone) {
    detachPanel(id);
    icons.erase(id);
    hostMoves.erase(id);
    frameState.lastCrops.erase(id);
    frameState.lastShown.erase(id);
    underlayState.underlays.erase(id);
    underlayState.underlayColors.erase(id);
  }
  if (dragState.drag.id() && !ids.count(*dragState.drag.id())) {
    dragState.drag.cancel();
    settleDragRelease(coherenceUptime());
  }
  std::erase_if(frameState.popupCards, [&](const auto& e) { return !ids.count(e.first); });

  // Frame synchronisation over the paravirtual display's dirty log, when the machine has one.
  if (!frameState.frameSync)
    if (auto pres = presenter())
      frameState.frameSync.emplace(pres->dirtyLog(), sw.number(CoherenceSwitch::frameSyncTimeout));
  if (frameState.frameSync) {
    frameState.frameSync->enabled = sw.on(CoherenceSwitch::frameSync) || sw.trace();
    frameState.frameSync->leadingEdge = sw.on(CoherenceSwitch::frameSyncEdge);
    frameState.frameSync->bounds = davoz::VDisplayPCI::Rect{0, 0, surfaceW, surfaceH};
    // The reported dpi is a percentage: 150 gives a scale of 1.5. Without one the scale is left
    // unset.
    frameState.frameSync->setGuestScale(list.dpi ? std::optional<double>(double(*list.dpi) / 100) : std::nullopt);
    frameState.frameSync->forget(ids);
  }
  const bool syncing = frameSyncActive();

  // Reveal: a window just created hides nothing until its delay has passed.
  const double now = coherenceUptime();
  std::set<int64_t> created;
  // Must be worked out before the applyPanel loop, which creates the panels; afterwards no window
  // would count as new and the reveal delay would never start.
  for (auto& w : windowsNeedingPanels(mac)) created.insert(w.id);
  frameState.reveal.update(ids, created, now);
  const auto pending = frameState.reveal.pending(now);
  // A hair after the delay, so the clock's rounding never leaves the window pending at the run.
  if (auto next = frameState.reveal.nextCheck(now)) scheduleApply(*next + 1e-4);

  const auto cards = popupCardShapes(mac, list.dpi, now);
  davoz::CoherenceOcclusion::Shapes shapes;
  for (auto& [id, rects] : cards)
    for (auto& r : rects) shapes[id].push_back(CGRect(r.x, r.y, r.width, r.height));
  auto occluders = davoz::CoherenceOcclusion::occluders(visible, shapes, pending);

  // The guest's taskbars cover what needs no repaint.
  std::vector<CoherencePixelRect> screens;
  if (screenState.layout)
    for (auto& s : screenState.layout->guestScreens(*geometry, true)) screens.push_back(s.frame);
  else
    screens.push_back({0, 0, surfaceW, surfaceH});
  std::optional<std::vector<CoherencePixelRect>> realBars;
  // Reported taskbars are used only when there are some and the guess switch is off. Otherwise
  // vBars stays empty and taskbarHidden has the screens alone to go by.
  if (!sw.on(CoherenceSwitch::taskbarGuess) && list.taskbars && !list.taskbars->empty()) realBars = list.taskbars;
  std::vector<davoz::VDisplayPCI::Rect> vScreens;
  for (auto& r : screens) vScreens.push_back({int(r.x), int(r.y), int(r.width), int(r.height)});
  std::optional<std::vector<davoz::VDisplayPCI::Rect>> vBars;
  if (realBars) {
    vBars.emplace();
    for (auto& r : *realBars) vBars->push_back({int(r.x), int(r.y), int(r.width), int(r.height)});
  }
  std::vector<CoherencePixelRect> taskbarRects;
  for (auto& r : davoz::CoherenceFrameSync::taskbarHidden(vBars, vScreens)) taskbarRects.push_back({r.x, r.y, r.width, r.height});

  std::map<int64_t, CoherencePixelRect> targets, shownMap;
  for (auto& w : mac) {
    const auto target = clipped(w, surfaceW, surfaceH);
    // Anything thinner than two pixels after clipping gets no target, which makes applyPanel take
    // its panel away.
    if (target.width < 2 || target.height < 2) continue;
    targets[w.id] = target;
    // Ordinary popups show their target at once. Other windows go through shownRect, which also
    // gets the areas hidden by taskbars and by windows above, as these need no repaint.
    if (w.kind != GuestWindowKind::popup || w.notification) {
      std::vector<CoherencePixelRect> hidden = taskbarRects;
      if (auto o = occluders.find(w.id); o != occluders.end())
        for (auto& r : o->second)
          hidden.push_back({int64_t(std::floor(r.minX())), int64_t(std::floor(r.minY())), int64_t(std::ceil(r.width())),
                            int64_t(std::ceil(r.height()))});
      shownMap[w.id] = shownRect(w.id, target, now, hidden);
    } else {
      shownMap[w.id] = target;
    }
  }
  // The places the dragged window has left, and the windows below it.
  runTrail_ = dragTrailRects(mac, now);
  runLower_.reset();
  if (auto t = underlayState.trail.id()) {
    std::vector<int64_t> macOrder;
    for (auto& w : mac) macOrder.push_back(w.id);
    auto lower = davoz::CoherenceDragTrail::lower(macOrder, *t);
    runLower_ = std::set<int64_t>(lower.begin(), lower.end());
  }
  // Windows above one another hide what the Mac shows of them, not what the guest reports.
  if (sw.on(CoherenceSwitch::drawnOccluders)) {
    // A second pass is needed because the shown rectangles depend on the first occluders, and the
    // drawn occluders depend on the shown rectangles.
    std::map<int64_t, davoz::VDisplayPCI::Rect> vt, vs;
    for (auto& [id, r] : targets) vt[id] = {int(r.x), int(r.y), int(r.width), int(r.height)};
    for (auto& [id, r] : shownMap) vs[id] = {int(r.x), int(r.y), int(r.width), int(r.height)};
    // The dragged panel is where the prediction puts it, not where the guest has drawn it.
    if (dragState.drag.active() && dragState.drag.id()) vs.erase(*dragState.drag.id());
    else if (auto t = underlayState.trail.id()) vs.erase(*t);
    occluders = davoz::CoherenceOcclusion::occluders(davoz::CoherenceOcclusion::drawn(visible, vt, vs), shapes, pending);
  }

  bool panelCreated = false;
  for (auto& w : mac) {
    std::optional<CoherencePixelRect> target, shown;
    if (auto t = targets.find(w.id); t != targets.end()) {
      target = t->second;
      // Filled together with the target above, so a target always has its shown rectangle and at()
      // cannot fail.
      shown = shownMap.at(w.id);
    }
    std::optional<std::vector<CoherencePixelRect>> windowCards;
    if (auto c = cards.find(w.id); c != cards.end()) windowCards = c->second;
    applyPanel(w, target, shown, windowCards, occluders, panelCreated, now, syncing);
  }

  // Stacking, reveal and the key panel wait for the frame changes to be committed.
  std::vector<std::function<void()>> deferred;
  std::weak_ptr<CoherenceController> weak = shared_from_this();
  const bool restackCommit = sw.on(CoherenceSwitch::restackCommit);
  const auto newOrder = panelOrder(mac);
  if (panelCreated || newOrder != order) {
    order = newOrder;
    // A new panel needs its place in the stack at once; a mere change of order can wait for the
    // commit.
    if (restackCommit && !panelCreated) {
      deferred.push_back([weak, newOrder] {
        auto self = weak.lock();
        // A newer list may have changed the order before this runs. Then the stale order is
        // skipped.
        if (self && self->order == newOrder) self->restack(newOrder);
      });
    } else {
      restack(newOrder);
    }
  }
  if (fadeInPending) {
    // Cleared only after the panel loop, which reads it to make the first panels transparent.
    fadeInPending = false;
    std::vector<std::shared_ptr<CoherenceWindow>> all;
    for (auto& [id, p] : windows) all.push_back(p);
    fadeIn(all, fadeDuration());
  }
  if (!unrevealed.empty()) {
    // Held weakly, so a panel detached before the block runs is not kept alive by it. The alpha
    // test leaves alone a panel that something else has shown already.
    std::vector<std::weak_ptr<CoherenceWindow>> panels(unrevealed.begin(), unrevealed.end());
    unrevealed.clear();
    deferred.push_back([panels] {
      for (auto& w : panels)
        if (auto p = w.lock(); p && p->alphaValue() == 0) p->setAlphaValue(1);
    });
  }
  if (list.foreground != lastForeground) {
    // Updated before the panel is made key below, so windowBecameKey finds the same id and does
    // not echo the guest's own focus change back to it.
    lastForeground = list.foreground;
    refreshDockTile();
  }
  if (list.foreground) {
    auto it = windows.find(*list.foreground);
    auto& app = ui::NSApplication::shared();
    // The key panel follows the guest only while this application is active, so a focus change in
    // the guest never takes the keyboard from another Mac application.
    if (it != windows.end() && it->second->kind == GuestWindowKind::app && app.isActive() &&
        !it->second->isKeyWindow()) {
      std::weak_ptr<CoherenceWindow> wp = it->second;
      // Visibility, activity and key state are tested inside the function because it may run
      // later, when the user may have switched away.
      auto restoreKey = [wp] {
        auto p = wp.lock();
        if (p && p->isVisible() && ui::NSApplication::shared().isActive() && !p->isKeyWindow())
          p->makeKeyAndOrderFront();
      };
      if (restackCommit)
        deferred.push_back(restoreKey);
      else
        restoreKey();
    }
  }
  if (!deferred.empty()) {
    ui::CATransaction::begin();
    ui::CATransaction::setDisableActions(true);
    // The list of functions is copied into the block, as the local one may be gone when the block
    // runs.
    ui::CATransaction::setCompletionBlock([deferred] {
      for (auto& d : deferred) d();
    });
    ui::CATransaction::commit();
  }
  refreshCursors();
  scheduleFrameSyncCheck(now);
  refreshUnderlays(now);
  // The guest display has taken the size asked for after a screen change: its windows follow.
  if (screenState.pendingRelocate) {
    const auto t = targetResolution();
    if (t && t->width == surfaceW && t->height == surfaceH) {
      const auto ng = *geometry;
      // Queued rather than called, so the windows are relocated outside this pass and with the
      // geometry it used.
      runloop::DispatchQueue::main()->async([weak, ng] {
        if (auto self = weak.lock()) self->relocateWindows(ng);
      });
    }
  }
  if (sw.listReport)
    for (auto& line : CoherenceTestCommands(shared_from_this()).dumpState()) base::logLine(line);
  applying = false;
}

void CoherenceController::applyPanel(const GuestWindowInfo& w, const std::optional<CoherencePixelRect>& target,
                                     const std::optional<CoherencePixelRect>& shown,
                                     const std::optional<std::vector<CoherencePixelRect>>& cards,
                                     const std::map<int64_t, std::vector<CGRect>>& occluders, bool& created,
                                     double now, bool syncing) {
  const int64_t id = w.id;
  if (!target || !shown) {
    // A window that has left the guest frame loses its panel; when it comes back, it gets a new
    // one.
    detachPanel(id);
    return;
  }
  CoherencePixelRect crop = *shown;
  bool place = true;
  // A panel the user moved keeps its frame until the guest has drawn the window there.
  if (syncing)
    if (auto m = hostMoves.find(id); m != hostMoves.end()) {
      const auto& [r, at] = m->second;
      const bool near = std::abs(r.x - target->x) <= 2 && std::abs(r.y - target->y) <= 2 &&
                        std::abs(r.width - target->width) <= 2 && std::abs(r.height - target->height) <= 2;
      // The guest has caught up when its rectangle is within two pixels on every side value and
      // the shown rectangle equals it. A host x of 400 and a target of 401 are near enough. After
      // two seconds the guest's place wins in any case.
      if (now - at > 2 || (near && *shown == *target)) {
        // r and at refer into this entry, so they must not be read after the erase.
        hostMoves.erase(m);
      } else {
        place = false;
        // The panel keeps the user's size, so the crop starts at the old picture but is pulled
        // back to stay on the surface: with surface width 1920, panel width 800 and shown x 1300
        // it starts at 1120. Its size never exceeds what is shown.
        crop = {std::min(shown->x, std::max<int64_t>(surfaceW - r.width, 0)),
                std::min(shown->y, std::max<int64_t>(surfaceH - r.height, 0)), std::min(r.width, shown->width),
                std::min(r.height, shown->height)};
      }
    }
  std::shared_ptr<CoherenceWindow> panel;
  if (auto it = windows.find(id); it != windows.end() && it->second->kind == w.kind) {
    panel = it->second;
  } else {
    // Reached for a new window and for one whose kind has changed; in the second case the old
    // panel is removed first so that the id never has two.
    detachPanel(id);
    auto wc = gwc_.lock();
    panel = CoherenceWindow::make(id, w.kind, shared_from_this(), wc);
    panel->applyStyle(options.windowShadow, options.windowBorder);
    // During activation fadeIn brings all panels up together. Later ones wait in unrevealed, which
    // applyWindowList empties, so they do not flash before their first frame is committed.
    if (fadeInPending) {
      panel->setAlphaValue(0);
    } else if (switches.on(CoherenceSwitch::revealCommit)) {
      panel->setAlphaValue(0);
      unrevealed.push_back(panel);
    }
    windows[id] = panel;
    // Icons are kept by window id, so one that came before this panel, or belonged to its
    // predecessor, is reused.
    if (auto icon = icons.find(id); icon != icons.end()) panel->miniwindowImage = icon->second;
    created = true;
  }
  // The dragged window: the guest's rect reconciled with the prediction, and the panel showing
  // the press's picture where the prediction puts it.
  ui::CALayer::Contents shownContents = contents;
  std::optional<CGRect> unitRect;
  const bool dragged = dragState.drag.phase() != davoz::CoherenceDragPredictor::Phase::idle && dragState.drag.id() == id;
  if (dragged) dragReconcile(w, *target, *shown, occluders, now, syncing, crop, place, shownContents, unitRect);
  std::optional<std::vector<CGRect>> localCards;
  if (cards) {
    std::vector<davoz::VDisplayPCI::Rect> rects;
    for (auto& c : *cards) rects.push_back({int(c.x), int(c.y), int(c.width), int(c.height)});
    // The cards come in guest pixels and are given relative to the crop, so this has to follow the
    // steps that settle the crop.
    localCards = davoz::CoherencePopupCard::localCards(rects, CGRect(crop.x, crop.y, crop.width, crop.height),
                                                       geometry->scale);
  }
  panel->apply(w, *shown, crop, place, *geometry, shownContents, unitRect, localCards);
  // A list never leaves the dragged panel at the guest's older place.
  if (!place && dragState.drag.active() && dragState.drag.id() == id)
    placeDraggedPanel(*panel, *geometry, pointerInGuest(*geometry), !dragState.dragLink, false);
  frameState.lastCrops[id] = crop;
  frameState.lastShown[id] = *shown;
  std::vector<CGRect> obstacles;
  if (auto o = occluders.find(id); o != occluders.end()) obstacles = o->second;
  // Underlay: kept while the trail has rects and the crop is the one it copied; the trail is
  // masked out of the live surface only once the underlay has been on screen for a moment.
  if (auto u = underlayState.underlays.find(id); u != underlayState.underlays.end()) {
    auto& ul = u->second;
    const davoz::VDisplayPCI::Rect vcrop{int(crop.x), int(crop.y), int(crop.width), int(crop.height)};
    // Masking waits 25 ms from the first run that sees the underlay. Installed at 5.000, it
    // schedules a run for just past 5.025; a run at 5.010 only asks again, and from 5.025 on the
    // trail joins the obstacles. Masked sooner, the trail could show a gap with nothing behind it.
    if (!runTrail_.empty() && ul.crop == vcrop) {
      // A hair after the age, so the clock's rounding never leaves the run short of it.
      if (!ul.installedAt) {
        ul.installedAt = now;
        scheduleApply(now + 0.025 + 1e-4);
      } else if (now - *ul.installedAt < 0.025) {
        scheduleApply(*ul.installedAt + 0.025 + 1e-4);
      } else if (!ul.upper || (runLower_ && runLower_->count(id))) {
        // Cuts the trail out of the live surface so the underlay shows through. An underlay marked
        // upper gets this only while its window is among those below the dragged one.
        obstacles.insert(obstacles.end(), runTrail_.begin(), runTrail_.end());
      }
      // Turns guest pixels into points: at scale 2 a strip 100 pixels wide is 50 points. A scale
      // of zero or less counts as 1 to keep the division valid.
      const double s = geometry->scale > 0 ? geometry->scale : 1;
      std::vector<CGRect> local;
      for (auto& r : davoz::CoherenceDragTrail::localUnknown(ul.unknown, ul.crop))
        local.push_back(CGRect(r.minX() / s, r.minY() / s, r.width() / s, r.height() / s));
      panel->setUnderlay(ul.contents, local, ul.color, ul.contentsRect);
    } else {
      // Without a trail, or with another crop, the copied picture no longer fits, so the record
      // and the panel's underlay both go. ul refers into the erased entry and must not be used
      // after this.
      underlayState.underlays.erase(u);
      panel->setUnderlay({}, {}, std::nullopt, CGRect(0, 0, 1, 1));
    }
  }
  CGRect maskRect(crop.x, crop.y, crop.width, crop.height);
  if (switches.on(CoherenceSwitch::dragMask) && dragState.drag.active() && dragState.drag.id() == id && dragState.dragSnapshot &&
      dragState.dragStartShown) {
    const auto moved = davoz::CoherenceDragTaint::maskWindow(*dragState.dragStartShown, dragState.drag.start(),
                                                             dragState.drag.prediction());
    // Only the origin moves with the prediction; the size stays that of the crop. The obstacles
    // are then cut against the place where the dragged panel is seen.
    maskRect.origin = CGPoint{double(moved.x), double(moved.y)};
  }
  panel->setVisibleRegion(davoz::CoherenceOcclusion::maskRects(maskRect, obstacles, geometry->scale));
}

void CoherenceController::fadeIn(const std::vector<std::shared_ptr<CoherenceWindow>>& panels, double duration) {
  // With no duration the panels become opaque at once, so they are never left transparent when
  // fading is off.
  if (duration <= 0) {
    for (auto& p : panels) p->setAlphaValue(1);
    return;
  }
  ui::NSAnimationContext::runAnimationGroup([&panels, duration](ui::NSAnimationContext& ctx) {
    ctx.duration = duration;
    ctx.timingFunction = ui::CAMediaTimingFunction::named(ui::CAMediaTimingFunction::Name::easeOut);
    for (auto& p : panels) p->setAlphaValue(1);
  });
}

// Takes the order bottom to top and reverses it, then fixes the top panel and hangs each other one
// below its neighbour. Ids without a panel are skipped.
void CoherenceController::restack(const std::vector<int64_t>& ord) {
  std::vector<std::shared_ptr<CoherenceWindow>> panels;  // top first
  for (auto it = ord.rbegin(); it != ord.rend(); ++it)
    if (auto p = windows.find(*it); p != windows.end()) panels.push_back(p->second);
  if (panels.empty()) return;
  auto& top = panels.front();
  if (ui::NSApplication::shared().isActive()) {
    top->orderFront();
  } else {
    // Not active: the top panel goes where the frontmost panel of its level is, never above
    // the active application's windows.
    std::set<int> peers;
    for (auto& p : panels)
      if (p->isVisible() && p->level() == top->level()) peers.insert(p->windowNumber());
    std::optional<int> anchor;
    // The window numbers come front to back, so the first match is the frontmost visible panel of
    // this level. If that is the top panel already, it stays where it is.
    for (int n : ui::NSWindow::windowNumbers())
      if (peers.count(n)) {
        anchor = n;
        break;
      }
    if (!anchor)
      top->orderFront();
    else if (*anchor != top->windowNumber())
      top->orderWindow(ui::NSWindowOrderingMode::above, *anchor);
  }
  // For the order 3, 7, 5 the panels are 5, 7, 3: 7 goes below 5, then 3 below 7. It has to run
  // from the top down, since each step relies on the panel before it being in place.
  for (size_t i = 1; i < panels.size(); ++i)
    panels[i]->orderWindow(ui::NSWindowOrderingMode::below, panels[i - 1]->windowNumber());
}

}  // namespace pivla
