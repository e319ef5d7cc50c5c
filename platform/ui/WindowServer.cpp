/*
 * Keeps the program's own record of its windows: their front-to-back order, which one has the
 * keys, which is main, and whether any part of a window shows. The order, the key and the main
 * window are held weakly, so a window drops out once its last owner lets go. Key and main change
 * through one setter apiece, which stores the new window before it notifies the old one and then
 * the new one. Activations asked of the toolkit are logged beforehand, so that a late answer to an
 * outdated request can be told from the person's own choice of window.
 */
#include <QApplication>
#include <algorithm>
#include <set>

#include "platform/notify/NotificationCenter.h"
#include "platform/ui/Backing.h"

namespace ui {

WindowServer& WindowServer::shared() {
  static WindowServer server;
  return server;
}

// Front window first. The strong references keep the windows alive while a caller walks the list,
// even if a handler changes `order` meanwhile.
std::vector<std::shared_ptr<NSWindow>> WindowServer::ordered() {
  std::vector<std::shared_ptr<NSWindow>> out;
  for (auto& w : order)
    if (auto s = w.lock()) out.push_back(s);
  return out;
}

// Expired entries go too. place() relies on that: afterwards an index into ordered() is also an
// index into `order`.
void WindowServer::remove(NSWindow* window) {
  order.erase(std::remove_if(order.begin(), order.end(),
                             [&](auto& w) { return w.expired() || w.lock().get() == window; }),
              order.end());
}

// Index 0 is the front, so going above a window takes its index and going below takes the next
// one. With no usable relative window the level decides: for levels 3, 0, 0 and a new window of
// level 0, above gives index 1 (past the higher level) and below gives index 3 (past its own level
// as well).
void WindowServer::place(const std::shared_ptr<NSWindow>& window, NSWindowOrderingMode mode,
                         int relativeTo) {
  remove(window.get());
  auto list = ordered();
  size_t at = list.size();
  auto rel = std::find_if(list.begin(), list.end(),
                          [&](auto& w) { return relativeTo != 0 && w->windowNumber() == relativeTo; });
  // A window never leaves its level: ordering relative to a window of another level means the
  // front (or back) of its own level.
  if (rel != list.end() && (*rel)->level() == window->level()) {
    at = size_t(rel - list.begin()) + (mode == NSWindowOrderingMode::below ? 1 : 0);
  } else if (mode == NSWindowOrderingMode::below) {
    at = 0;
    while (at < list.size() && list[at]->level() >= window->level()) ++at;
  } else {
    at = 0;
    while (at < list.size() && list[at]->level() > window->level()) ++at;
  }
  order.insert(order.begin() + long(at), window);
}

void WindowServer::setKey(const std::shared_ptr<NSWindow>& requested) {
  auto window = requested;
  // A window with a sheet gives the keys to the sheet.
  while (window && window->attachedSheet() && window->attachedSheet()->isVisible())
    window = window->attachedSheet();
  auto old = key.lock();
  if (old == window) return;
  // Stored before the notices go out, so a handler that asks for the key window gets the new one.
  // A null window leaves nobody with the keys.
  key = window;
  if (old) old->notify(NSWindowDidResignKeyNotification, &NSWindowDelegate::windowDidResignKey);
  if (window) {
    if (window->backing().widget && window->backing().widget->isVisible()) {
      // Logged before the activation, so that staleActivation() finds the request when the answer
      // comes.
      noteActivationRequest(window->backing().widget.data(), false);
      window->backing().widget->activateWindow();
    }
    window->notify(NSWindowDidBecomeKeyNotification, &NSWindowDelegate::windowDidBecomeKey);
  }
}

void WindowServer::noteActivationRequest(QWidget* widget, bool fromShow) {
  // The log holds at most 16 requests; the oldest makes room for a new one.
  if (activationRequests.size() >= 16) activationRequests.pop_front();
  activationRequests.push_back({QPointer<QWidget>(widget), fromShow});
}

// True when an activation only answers a request that has been overtaken. With requests for A and
// then B, neither from a show, the answer for A is an echo because B follows it, and A is dropped;
// the answer for B is then the last one and counts as real. A request from a show is an echo even
// when it is the last.
bool WindowServer::staleActivation(QWidget* widget) {
  auto it = std::find_if(activationRequests.begin(), activationRequests.end(),
                         [&](const ActivationRequest& r) { return r.widget == widget; });
  if (it == activationRequests.end()) return false;  // not asked for: the person's activation
  const bool echo = it->fromShow || std::next(it) != activationRequests.end();
  const auto end = std::next(it);
  if (it->fromShow) {
    // The window manager focusing a window it has just mapped answers none of the other windows'
    // requests: one of them may still come back later, and must be known then as the echo it is.
    activationRequests.erase(std::remove_if(activationRequests.begin(), end,
                                            [&](const ActivationRequest& r) { return !r.widget || r.widget == widget; }),
                             end);
  } else {
    // An answer to this request settles the earlier ones too, so they leave the log with it.
    activationRequests.erase(activationRequests.begin(), end);
  }
  return echo;
}

// Gives the native focus back to the recorded key window after an echo moved it elsewhere. Nothing
// happens when the echoed window is the key window itself. No notices are sent, since the record
// has not changed.
void WindowServer::reassertKey(NSWindow* echoed) {
  auto window = key.lock();
  if (!window || window.get() == echoed || !window->isVisible()) return;
  auto* widget = window->backing().widget.data();
  if (!widget || !widget->isVisible()) return;
  syncStacking();
  noteActivationRequest(widget, false);
  widget->activateWindow();
}

void WindowServer::setMain(const std::shared_ptr<NSWindow>& window) {
  auto old = main.lock();
  if (old == window) return;
  main = window;
  if (old) old->notify(NSWindowDidResignMainNotification, &NSWindowDelegate::windowDidResignMain);
  if (window) window->notify(NSWindowDidBecomeMainNotification, &NSWindowDelegate::windowDidBecomeMain);
}

// Main is settled before key, because the key falls back to the new main window. The leaving
// window may still be visible and in the order, so it is ruled out by pointer.
void WindowServer::chooseNewKeyAndMain(NSWindow* leaving) {
  auto eligible = [&](const std::shared_ptr<NSWindow>& w) {
    return w.get() != leaving && w->isVisible() && !w->isMiniaturized();
  };
  if (main.lock().get() == leaving) {
    std::shared_ptr<NSWindow> next;
    for (auto& w : ordered())
      if (eligible(w) && w->canBecomeMainWindow() && !w->isSheet()) {
        next = w;
        break;
      }
    setMain(next);
  }
  if (key.lock().get() == leaving) {
    std::shared_ptr<NSWindow> next;
    // A sheet that leaves hands the keys to its parent first, without asking canBecomeKeyWindow().
    if (leaving && leaving->sheetParent() && eligible(leaving->sheetParent()))
      next = leaving->sheetParent();
    if (!next) {
      auto m = main.lock();
      if (m && eligible(m) && m->canBecomeKeyWindow()) next = m;
    }
    if (!next)
      for (auto& w : ordered())
        if (eligible(w) && w->canBecomeKeyWindow()) {
          next = w;
          break;
        }
    setKey(next);
  }
}

// Cuts `rect` along the edges of the covers and tests the middle of each cell. For a rect 0 to 100
// wide with full-height covers 0 to 60 and 50 to 100, the cuts are 0, 50, 60, 100 and the middles
// 25, 55, 80 are all covered: false, though neither cover is enough alone.
bool hasUncoveredArea(const CGRect& rect, const std::vector<CGRect>& covers) {
  if (rect.isEmpty()) return false;
  std::set<double> xs{rect.minX(), rect.maxX()}, ys{rect.minY(), rect.maxY()};
  for (auto& c : covers) {
    if (c.isEmpty()) continue;
    for (double x : {c.minX(), c.maxX()})
      if (x > rect.minX() && x < rect.maxX()) xs.insert(x);
    for (double y : {c.minY(), c.maxY()})
      if (y > rect.minY() && y < rect.maxY()) ys.insert(y);
  }
  // Every cell of the grid the edges make is either wholly covered by a rectangle or not at all.
  std::vector<double> vx(xs.begin(), xs.end()), vy(ys.begin(), ys.end());
  for (size_t i = 0; i + 1 < vx.size(); ++i)
    for (size_t j = 0; j + 1 < vy.size(); ++j) {
      CGPoint mid{(vx[i] + vx[i + 1]) / 2, (vy[j] + vy[j + 1]) / 2};
      bool covered = std::any_of(covers.begin(), covers.end(),
                                 [&](const CGRect& c) { return !c.isEmpty() && c.contains(mid); });
      if (!covered) return true;
    }
  return false;
}

// Walks from front to back, so `covers` holds just the windows in front of the one being tested; a
// window joins it after its own test.
void WindowServer::updateOcclusion() {
  auto screens = NSScreen::screens();
  std::vector<CGRect> covers;
  std::vector<std::shared_ptr<NSWindow>> changed;
  std::set<NSWindow*> onScreen;
  for (auto& w : ordered()) {
    onScreen.insert(w.get());
    bool visible = false;
    if (w->isVisible() && !w->isMiniaturized()) {
      for (auto& s : screens) {
        CGRect part = w->frame().intersection(s.frame);
        if (!part.isNull() && hasUncoveredArea(part, covers)) {
          visible = true;
          break;
        }
      }
      // A window that is not opaque, or whose content view is partly transparent, hides nothing
      // behind it.
      if (w->isOpaque && w->contentView() && w->contentView()->alphaValue() >= 1)
        covers.push_back(w->frame());
      else if (w->isOpaque && !w->contentView())
        covers.push_back(w->frame());
    }
    if (visible != w->occlusionVisible_) {
      w->occlusionVisible_ = visible;
      changed.push_back(w);
    }
  }
  // Windows taken out of the order were not met above and lose their visible state here.
  for (auto& weak : all) {
    auto w = weak.lock();
    if (!w || onScreen.count(w.get()) || !w->occlusionVisible_) continue;
    w->occlusionVisible_ = false;
    changed.push_back(w);
  }
  // Sent after both passes, so a handler sees the finished state of the other windows too.
  for (auto& w : changed)
    w->notify(NSWindowDidChangeOcclusionStateNotification,
              &NSWindowDelegate::windowDidChangeOcclusionState);
  // A window moved to a screen of another scale, or its screen changed scale: its backing
  // properties changed (not when it is first shown).
  // Each notice carries the scale the window had before, as the receivers read it.
  std::vector<std::pair<std::shared_ptr<NSWindow>, double>> rescaled;
  for (auto& w : ordered()) {
    if (!w->isVisible()) continue;
    const double scale = w->backingScaleFactor();
    if (scale == w->backingScale_) continue;
    // A stored scale of 0 means none was recorded yet: the first one is kept without a notice.
    // Going from 1 to 2 stores 2 and announces 1 as the old scale.
    if (w->backingScale_ != 0) rescaled.emplace_back(w, w->backingScale_);
    w->backingScale_ = scale;
  }
  for (auto& [w, old] : rescaled)
    notify::NotificationCenter::defaultCenter().post(NSWindowDidChangeBackingPropertiesNotification, w.get(),
                                                     {{NSBackingPropertyOldScaleFactorKey, old}});
}

// Raises from back to front, so the front window is raised last and ends on top.
void WindowServer::syncStacking() {
  auto list = ordered();
  for (auto it = list.rbegin(); it != list.rend(); ++it)
    if (auto* w = (*it)->backing().widget.data(); w && w->isVisible()) w->raise();
}

}  // namespace ui
