// Input and focus routing (the press hold, keys, panel moves) and the window commands.
#include "pivla/seamless/CoherenceController.h"
#include "platform/ui/Event.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <iostream>

#include "pivla/seamless/CoherenceSwitches.h"
#include "pivla/seamless/CoherenceText.h"
#include "pivla/window/GuestCursor.h"
#include "pivla/window/GuestView.h"
#include "pivla/window/GuestWindowController.h"
#include "platform/ui/Application.h"
#include "platform/text/Text.h"
#include "platform/ui/Screen.h"
#include "vmm/display/vdisplay/VDisplayPresenter.h"
#include "vmm/seamless/CoherenceFgAck.h"
#include "vmm/seamless/CoherenceOcclusion.h"

namespace pivla {

using davoz::AgentMessage;
using davoz::CoherencePixelRect;
using davoz::GuestWindowAction;
using davoz::GuestWindowInfo;
using davoz::GuestWindowKind;

namespace {

// The host screen point of an event: its window's origin plus its place in the window.
CGPoint eventScreenPoint(const ui::NSEvent& event) {
  // The event holds its window weakly, so the window may be gone by now. Then locationInWindow is
  // returned as it stands. With a window frame at (300, 200) and a place of (10, 5) the result is
  // (310, 205).
  if (auto w = event.window.lock())
    return CGPoint{w->frame().minX() + event.locationInWindow.x, w->frame().minY() + event.locationInWindow.y};
  return event.locationInWindow;
}

bool isPanelEvent(const ui::NSEvent& event) {
  return std::dynamic_pointer_cast<CoherenceWindow>(event.window.lock()) != nullptr;
}

}  // namespace

// --- Input and focus ---

std::optional<std::pair<int64_t, int64_t>> CoherenceController::pointerPixel() const {
  // The screen's y grows upward and the guest's downward, so y is measured from the top edge of
  // the visible area. At scale 2 with minX 0 and maxY 900, a pointer at (100, 800) becomes guest
  // pixel (200, 200).
  if (!geometry) return std::nullopt;
  auto v = guestView();
  const CGPoint p = v && v->testPointerScreen ? *v->testPointerScreen : ui::NSEvent::mouseLocation();
  return std::make_pair(int64_t(geometry->scale * (p.x - geometry->visible.minX())),
                        int64_t(geometry->scale * (geometry->visible.maxY() - p.y)));
}

// A press in a panel asks the guest for focus first and only then starts the hold, during which
// forwardPointerEvent collects events instead of sending them. Popups take no focus this way, and
// without a guest list there is no foreground to compare with.
void CoherenceController::windowPressed(CoherenceWindow& panel) {
  if (!active || panel.kind == GuestWindowKind::popup || !lastList) return;
  auto& sw = switches;
  const bool ackMode = sw.on(CoherenceSwitch::fgGate) && guestHasFgAckCapability;
  // The point mode builds on the ack mode: it needs its own switch and capability as well as both
  // of the ack mode's. Without it point stays empty and hidden stays false.
  const bool pointMode = ackMode && sw.on(CoherenceSwitch::fgPoint) && guestHasFgPointCapability;
  std::optional<std::pair<int64_t, int64_t>> point;
  bool hidden = false;
  if (pointMode) {
    point = pointerPixel();
    if (point)
      hidden = davoz::CoherenceOcclusion::pointHidden(panel.guestID, point->first, point->second,
                                                      davoz::CoherencePlan::visibleBottomToTop(*lastList), {});
  }
  // When no focus is needed, no hold begins either, so the press goes straight on to the guest.
  if (!davoz::CoherenceFgAck::needsFocus(panel.guestID, lastList->foreground, hidden, pointMode)) return;
  // Recorded before the guest confirms it, so windowBecameKey for the same panel returns early and
  // sends no second focus.
  lastForeground = panel.guestID;
  // In ack mode the focus is forced past the repeat filter of sendFocus, so a hold that waits for
  // an ack has a fresh command behind it.
  sendFocus(panel.guestID, ackMode, point);
  const double capMs = ackMode ? sw.number(CoherenceSwitch::fgGateCapMs) : sw.number(CoherenceSwitch::downHoldMs);
  // A cap of zero or less turns the hold off, but the focus has already been sent.
  if (capMs <= 0) return;
  const double now = coherenceUptime();
  deliverAt(downHold.begin(panel.guestID, now, capMs));
  switches.traceLine("hold begin id=" + std::to_string(panel.guestID) + " fg=" + optText(lastList->foreground) +
                 " cap=" + std::to_string(int64_t(capMs)) + (ackMode ? " gate=ack" : "") + (hidden ? " hidden=1" : "") +
                 (point ? " at=" + std::to_string(point->first) + "," + std::to_string(point->second) : ""));
  std::weak_ptr<CoherenceController> weak = shared_from_this();
  // The cap is in milliseconds and the timer in seconds. The extra millisecond makes sure the cap
  // has passed when holdExpired looks at the clock: a cap of 250 fires after 0.251 s. The weak
  // pointer keeps the timer from prolonging the controller's life.
  holdTimer_ = runloop::DispatchQueue::main()->asyncAfter(capMs / 1000 + 0.001, [weak] {
    if (auto self = weak.lock()) self->holdExpired();
  });
}

void CoherenceController::holdExpired() { releaseHold(downHold.expire(coherenceUptime())); }

// Takes an empty value when there was nothing to release, so callers can pass on the result of the
// hold unchecked. A cancel delivers everything at once; the other reasons go through the paced
// replay.
void CoherenceController::releaseHold(std::optional<davoz::CoherenceDownHold<HeldMouse>::Released> released) {
  if (!released) return;
  // Indexed by the number of the release reason, so the order here must match the enum, and a new
  // reason needs its name in the same place.
  static const char* reasons[] = {"foreground", "ack", "cap", "cancel"};
  char wait[32];
  std::snprintf(wait, sizeof wait, "%.1f", released->waitMs);
  switches.traceLine(std::string("hold release reason=") + reasons[int(released->reason)] + " wait=" + wait +
                 "ms events=" + std::to_string(released->events.size()));
  if (released->reason == davoz::CoherenceDownHold<HeldMouse>::Release::cancel) {
    // Nothing is replayed after a cancel: what a replay still holds goes first, then the hold.
    std::vector<HeldMouse> all = paced.flush();
    for (auto& h : released->events) all.push_back(h);
    deliverAt(all);
    return;
  }
  std::vector<std::pair<HeldMouse, double>> timed;
  // Each event goes in with the time it was taken in. What start returns is delivered now, and the
  // timer set below brings the rest.
  for (auto& h : released->events) timed.emplace_back(h, h.at);
  deliverAt(paced.start(std::move(timed), coherenceUptime()));
  schedulePacedTick();
}

// Keeps at most one replay timer: the old one is cancelled before the next due time is read, and
// with nothing due none is left. An overdue time gives a delay of zero, not a negative one.
void CoherenceController::schedulePacedTick() {
  if (pacedTimer_) pacedTimer_->cancel();
  pacedTimer_.reset();
  const auto due = paced.nextDue();
  if (!due) return;
  std::weak_ptr<CoherenceController> weak = shared_from_this();
  pacedTimer_ = runloop::DispatchQueue::main()->asyncAfter(std::max(0.0, *due - coherenceUptime()), [weak] {
    if (auto self = weak.lock()) self->pacedTick();
  });
}

// Delivers what is due and then arms the next tick. The chain ends by itself once nextDue is
// empty.
void CoherenceController::pacedTick() {
  pacedTimer_.reset();
  deliverAt(paced.due(coherenceUptime()));
  schedulePacedTick();
}

// Replays each event at the screen point where it happened, not where the mouse is now, by lending
// that point to the guest view for the length of the call. The earlier override, set or empty, is
// put back at the end. Without a guest view the events are dropped.
void CoherenceController::deliverAt(const std::vector<HeldMouse>& events) {
  if (events.empty()) return;
  auto v = guestView();
  if (!v) return;
  const auto saved = v->testPointerScreen;
  for (auto& h : events) {
    v->testPointerScreen = h.point;
    deliver(h.event);
  }
  v->testPointerScreen = saved;
}

// Passes an event through three gates in a fixed order: the hold, the running replay, then direct
// delivery. The point and time are taken here, since both may have changed by the time a held
// event is delivered.
void CoherenceController::forwardPointerEvent(const ui::NSEvent& event) {
  auto v = guestView();
  const CGPoint point = v && v->testPointerScreen ? *v->testPointerScreen : eventScreenPoint(event);
  const double now = coherenceUptime();
  if (downHold.holding()) {
    downHold.offer(HeldMouse{event, point, now});
    return;
  }
  // Whatever is due goes first; that also ends a replay whose drain time is over, so an event
  // long after the release is not delayed by the old lag.
  if (paced.active()) deliverAt(paced.due(now));
  // Behind the replayed events: same lag, so the guest gets them in the order they were made.
  if (paced.offer(HeldMouse{event, point, now}, now)) {
    schedulePacedTick();
    return;
  }
  // The guest view maps the pointer from a screen point; a panel's event carries its own window.
  deliverAt({HeldMouse{event, point, now}});
}

// The button mask has 1 for left and 2 for right and is updated before the pointer is sent, so the
// guest sees the new state with the event. With both held the mask is 3, and releasing the left
// one leaves 2.
void CoherenceController::deliver(const ui::NSEvent& event) {
  auto v = guestView();
  if (!v) return;
  using T = ui::NSEventType;
  switch (event.type) {
    case T::leftMouseDown:
    case T::rightMouseDown: {
      if (!v->screenTakenOver()) v->setCaptured(true);
      // The remapper's keys for a click go out before the button does, so the guest has them when
      // the press arrives.
      v->sendKeys(v->remapper.click());
      v->buttons |= event.type == T::leftMouseDown ? 1 : 2;
      v->sendPointer(event);
      break;
    }
    case T::leftMouseUp:
      v->buttons &= uint8_t(~1);
      v->sendPointer(event);
      break;
    case T::rightMouseUp:
      v->buttons &= uint8_t(~2);
      v->sendPointer(event);
      break;
    case T::mouseMoved:
    case T::leftMouseDragged:
    case T::rightMouseDragged:
      v->sendPointer(event);
      break;
    case T::scrollWheel:
      v->scrollWheel(event);
      break;
    default:
      break;
  }
}

void CoherenceController::forwardKeyEvent(const ui::NSEvent& event) {
  auto v = guestView();
  if (!v) return;
  switch (event.type) {
    case ui::NSEventType::keyDown: v->keyDown(event); break;
    case ui::NSEventType::keyUp: v->keyUp(event); break;
    case ui::NSEventType::flagsChanged: v->flagsChanged(event); break;
    default: break;
  }
}

// Returning true means the guest got the key and the Mac must not act on it. Only key-downs with
// Command and without Control are taken. Q, H and the backquote stay with the Mac; lowercasing
// makes Shift-Command-Q count as Q too.
bool CoherenceController::handleKeyEquivalent(const ui::NSEvent& event) {
  auto v = guestView();
  if (!v || !(event.modifierFlags & ui::NSEventModifierFlag::command)) return false;
  if (event.modifierFlags & ui::NSEventModifierFlag::control) return false;
  std::string chars = event.charactersIgnoringModifiers;
  std::transform(chars.begin(), chars.end(), chars.begin(), [](unsigned char c) { return std::tolower(c); });
  if (chars == "q" || chars == "h" || chars == "`") return false;
  if (event.type != ui::NSEventType::keyDown) return false;
  v->keyDown(event);
  return true;
}

// AppKit does not hand a window the key-up of a key released while Command is down, so the guest
// would see that key as stuck. Here it is sent directly, and the empty result swallows the event
// so that it is not handled twice.
std::optional<ui::NSEvent> CoherenceController::monitorKeyUp(const ui::NSEvent& event) {
  auto v = guestView();
  if (active && v && isPanelEvent(event) &&
      ((event.modifierFlags & ui::NSEventModifierFlag::command) || v->remapper.commandHeld())) {
    v->keyUp(event);
    return std::nullopt;
  }
  return event;
}

void CoherenceController::releaseHeldGuestKeys() {
  if (auto v = guestView()) v->releaseHeldKeys();
}

void CoherenceController::windowBecameKey(CoherenceWindow& panel) {
  // While a list is being applied, key changes come from the controller itself and must not go
  // back to the guest as focus commands.
  if (applying) return;
  if (lastForeground == panel.guestID) return;
  lastForeground = panel.guestID;
  attention.focused(panel.guestID);
  updateDockBadge();
  refreshDockTile();
  sendFocus(panel.guestID, false, std::nullopt);
}

void CoherenceController::windowMoved(CoherenceWindow& panel) {
  if (applying || !geometry) return;
  const auto r = geometry->guestRect(panel.frame());
  // applyPanel reads this record to keep the panel where the user put it until the guest has
  // caught up or two seconds have passed.
  hostMoves[panel.guestID] = {r, coherenceUptime()};
  switches.traceLine("cmd move id=" + std::to_string(panel.guestID) + " rect=" + rectText(r));
  davoz::GuestWindowCommand cmd;
  cmd.id = panel.guestID;
  cmd.action = GuestWindowAction::move;
  cmd.x = r.x;
  cmd.y = r.y;
  cmd.width = r.width;
  cmd.height = r.height;
  sendWindowCommand(cmd);
}

void CoherenceController::sendFocus(int64_t id, bool force, std::optional<std::pair<int64_t, int64_t>> at) {
  auto& sw = switches;
  const bool ackMode = sw.on(CoherenceSwitch::fgGate) && guestHasFgAckCapability;
  const double now = coherenceUptime();
  // Drops a repeat for the same window within half a second: after a focus at 10.0 one at 10.3 is
  // dropped and one at 10.5 is sent. A focus sent without ack does not block one in ack mode,
  // because no ack was asked for the first time.
  if (!force && lastFocusSent_ && lastFocusSent_->id == id && (lastFocusSent_->ack || !ackMode) &&
      now - lastFocusSent_->at < 0.5)
    return;
  // Stored only for commands that pass the filter, so dropped repeats do not lengthen the half
  // second.
  lastFocusSent_ = FocusSent{id, now, ackMode};
  davoz::GuestWindowCommand cmd;
  cmd.id = id;
  cmd.action = GuestWindowAction::focus;
  cmd.ack = ackMode;
  if (ackMode && at) {
    cmd.x = at->first;
    cmd.y = at->second;
  }
  sendWindowCommand(cmd);
}

void CoherenceController::refreshCursors() {
  if (!active || !geometry) return;
  // The guest's cursor at Mac size over the panels, else the arrow.
  std::shared_ptr<ui::NSCursor> cursor;
  // The cursor is scaled from guest pixels to Mac points, by 0.5 at scale 2. The scale check keeps
  // the division from meeting zero.
  if (auto w = windowController(); w && geometry->scale > 0) cursor = w->cursor().seamlessCursor(1 / geometry->scale);
  if (!cursor) cursor = ui::NSCursor::arrowCursor();
  const CGPoint mouse = ui::NSEvent::mouseLocation();
  for (auto& [id, p] : windows) {
    if (p->surfaceView->cursor == cursor) continue;
    p->surfaceView->cursor = cursor;
    p->invalidateCursorRectsForView(*p->surfaceView);
    // Under the pointer the new cursor shows now, not at the next move.
    const CGRect f = p->frame();
    if (p->isVisible() && p->surfaceView->frame().contains(CGPoint{mouse.x - f.minX(), mouse.y - f.minY()}))
      cursor->set();
  }
}

// --- Window commands ---

void CoherenceController::sendWindowCommand(const davoz::GuestWindowCommand& command) {
  // Commands for an older agent are dropped here without notice, so callers need no version check
  // of their own.
  if (!agentAtLeast(4)) return;
  sendToGuest(AgentMessage{AgentMessage::WindowCommand{command}});
}

void CoherenceController::commandActiveWindow(GuestWindowAction action) {
  std::shared_ptr<CoherenceWindow> target = std::dynamic_pointer_cast<CoherenceWindow>(ui::NSApplication::shared().keyWindow());
  // When no panel is key, the command goes to the window last known as foreground, if it has a
  // panel.
  if (!target && lastForeground)
    if (auto it = windows.find(*lastForeground); it != windows.end()) target = it->second;
  if (!target) return;
  // The zoom gesture toggles: a window the guest reports maximized is restored.
  if (action == GuestWindowAction::maximize && lastList) {
    for (auto& w : lastList->windows)
      if (w.id == target->guestID && w.state == davoz::GuestWindowState::maximized) action = GuestWindowAction::restore;
  }
  davoz::GuestWindowCommand cmd;
  cmd.id = target->guestID;
  cmd.action = action;
  sendWindowCommand(cmd);
}


std::vector<GuestWindowInfo> CoherenceController::dockWindows() const {
  std::vector<GuestWindowInfo> out;
  if (!active || !lastList) return out;
  for (auto& w : lastList->windows)
    if (w.kind != GuestWindowKind::popup && !w.title.empty()) out.push_back(w);
  // The stable sort keeps windows with equal titles in the order of the guest's list, so their
  // menu entries do not swap places between calls.
  std::stable_sort(out.begin(), out.end(),
                   [](const GuestWindowInfo& a, const GuestWindowInfo& b) {
                     return text::standardCompare(a.title, b.title) < 0;  // the Finder's order
                   });
  return out;
}

void CoherenceController::focusWindow(int64_t id) {
  if (!active) return;
  ui::NSApplication::shared().activate();
  if (lastList)
    for (auto& w : lastList->windows)
      if (w.id == id && w.state == davoz::GuestWindowState::minimized) {
        // The restore goes out before the focus below, so the guest brings the window back first
        // and then focuses it.
        davoz::GuestWindowCommand restore;
        restore.id = id;
        restore.action = GuestWindowAction::restore;
        sendWindowCommand(restore);
      }
  // Sent as it is: a Dock-menu choice is not one of the panels' focus changes.
  davoz::GuestWindowCommand focus;
  focus.id = id;
  focus.action = GuestWindowAction::focus;
  sendWindowCommand(focus);
  // A window without a panel gets the commands only.
  if (auto it = windows.find(id); it != windows.end()) it->second->makeKeyAndOrderFront();
}

void CoherenceController::openNewWindow(int64_t id) {
  if (!active) return;
  ui::NSApplication::shared().activate();
  if (agentAtLeast(5))
    sendToGuest(AgentMessage{AgentMessage::CohExt{davoz::CoherenceExtMessage{davoz::CoherenceExtMessage::NewWindow{id}}}});
}

}  // namespace pivla
