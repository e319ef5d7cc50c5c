/*
 * Runs seamless mode from start to stop and reacts to what the guest agent and the host screens
 * report. A start passes a precheck and leaves full screen if needed, then takes over the guest
 * view, asks the guest for a display of the right size and waits up to 15 s. Window lists from the
 * agent then drive the panels through applyWindowList, while stop() undoes the whole setup and
 * brings the VM window back. The flags active and starting gate nearly every handler, and
 * screenState.layout with the surface size gives the geometry that maps host points to guest
 * pixels.
 */
#include "pivla/seamless/CoherenceController.h"


#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "base/Log.h"
#include "pivla/RunnerState.h"
#include "pivla/agent/GuestAgentBridge.h"
#include "pivla/integration/Images.h"
#include "pivla/seamless/CoherenceSwitches.h"
#include "pivla/seamless/CoherenceText.h"
#include "pivla/window/GuestCursor.h"
#include "pivla/window/GuestView.h"
#include "pivla/window/GuestWindowController.h"
#include "pivla/window/VMOverlayCoordinator.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Animation.h"
#include "platform/ui/Application.h"
#include "platform/ui/Screen.h"
#include "vmm/display/vdisplay/VDisplayPresenter.h"
#include "vmm/seamless/CoherenceFgAck.h"

namespace pivla {

using davoz::AgentMessage;
using davoz::CoherencePixelRect;
using davoz::GuestWindowAction;
using davoz::GuestWindowInfo;
using davoz::GuestWindowKind;

namespace {





}  // namespace

// Construction takes two steps because install() calls shared_from_this(), which only works once a
// shared_ptr owns the object, so it cannot run inside the constructor.
std::shared_ptr<CoherenceController> CoherenceController::make(const std::shared_ptr<GuestWindowController>& wc,
                                                               Parts parts) {
  // The constructor is private, so std::make_shared cannot reach it and the pointer is built with
  // new.
  auto c = std::shared_ptr<CoherenceController>(new CoherenceController(wc, std::move(parts)));
  c->install();
  return c;
}

// Without window settings a default WindowSettings supplies the options, switches, screens mode
// and no-activate flag, so later code need not ask whether settings were given.
CoherenceController::CoherenceController(const std::shared_ptr<GuestWindowController>& wc, Parts parts)
    : gwc_(wc), parts_(std::move(parts)) {
  const WindowSettings settings = parts_.settings.value_or(WindowSettings());
  options = settings.seamless.options;
  switches = CoherenceSwitches(settings.seamless.switches);
  noActivate_ = settings.noActivate;
  screenState.screensMode = settings.seamless.screens;
}

// Observers must leave the same centre they were added to: those of install() the given centre, or
// the default one when none was given. The appearance observer is always taken off the default
// centre, so it has to be registered there too.
CoherenceController::~CoherenceController() {
  auto& center = parts_.center ? *parts_.center : notify::NotificationCenter::defaultCenter();
  for (auto t : observers_) center.removeObserver(t);
  if (appearanceObs_) notify::NotificationCenter::defaultCenter().removeObserver(*appearanceObs_);
}

// Registers for the agent's and the host's notifications. Each closure captures a weak pointer and
// locks it when called, so a notification that arrives late finds no controller instead of a
// dangling one, and the observers do not keep the controller alive.
void CoherenceController::install() {
  auto& center = parts_.center ? *parts_.center : notify::NotificationCenter::defaultCenter();
  std::weak_ptr<CoherenceController> weak = shared_from_this();
  // The notice gets only a weak reference to the controller, since the controller owns the notice
  // and a strong one would form a cycle that keeps both alive.
  displayPathNotice = seamless::DisplayPathNotice::make(weak, &parts_.toasts);
  auto main = runloop::DispatchQueue::main();
  // Delivered right where the bridge posts on the main queue: the message lives only during
  // that post, so a later delivery would read a freed message.
  observers_.push_back(center.addObserver(GuestAgentBridge::integrationMessage, nullptr, nullptr,
                                          [weak](const notify::Notification& n) {
                                            auto self = weak.lock();
                                            if (self && n.object)
                                              self->handleAgentMessage(*static_cast<const AgentMessage*>(n.object));
                                          }));
  // Unlike the message observer above, this one and the next two name the main queue: their
  // handlers read nothing from the notification, so it does not matter if the sender's data is
  // gone by then.
  observers_.push_back(center.addObserver(GuestAgentBridge::agentDisconnected, nullptr, main,
                                          [weak](const notify::Notification&) {
                                            if (auto self = weak.lock()) self->agentDisconnected();
                                          }));
  observers_.push_back(center.addObserver(GuestAgentBridge::userSessionStarted, nullptr, main,
                                          [weak](const notify::Notification&) {
                                            if (auto self = weak.lock()) self->userSessionStarted();
                                          }));
  observers_.push_back(center.addObserver(ui::NSApplicationDidChangeScreenParametersNotification, nullptr, main,
                                          [weak](const notify::Notification&) {
                                            auto self = weak.lock();
                                            if (self && self->active) self->screenParametersChanged();
                                          }));
}

// Takes a snapshot for the display path notice. The surface size is that of the last frame and
// stop() does not reset it, so it has to be read together with the active flag.
seamless::DisplayPathNotice::State CoherenceController::displayPathState() const {
  seamless::DisplayPathNotice::State st;
  st.active = active;
  auto p = presenter();
  st.presenter = p != nullptr;
  st.presenterHasSize = p && p->currentSize();
  st.surfaceW = surfaceW;
  st.surfaceH = surfaceH;
  return st;
}

// --- Agent access ---

bool CoherenceController::agentReady() const { return parts_.agent.ready(); }

std::optional<int64_t> CoherenceController::agentVersion() const { return parts_.agent.guestVersion(); }

// False when the agent is not ready or has not told its version, so an unknown agent is treated as
// too old and messages that need a newer protocol are held back.
bool CoherenceController::agentAtLeast(int64_t version) const {
  if (!agentReady()) return false;
  auto v = agentVersion();
  return v && *v >= version;
}

// The result tells only whether the message was written to the agent; the callers here ignore it
// and go on without a retry.
bool CoherenceController::sendToGuest(const AgentMessage& message) {
  return parts_.agent.send(message);
}

// Null once the window controller is gone, so callers test the result each time rather than
// keeping the view.
std::shared_ptr<GuestView> CoherenceController::guestView() const {
  auto wc = gwc_.lock();
  return wc ? wc->view : nullptr;
}

void CoherenceController::changed() {
  auto& center = parts_.center ? *parts_.center : notify::NotificationCenter::defaultCenter();
  center.post(changedNotification);
}

double CoherenceController::fadeDuration() const {
  return davoz::CoherenceTransition::duration(options.animation, parts_.host.reduceMotion());
}

// --- Start and stop ---

void CoherenceController::start() {
  // A second start while the mode is starting or running is a no-op. During the wait for full
  // screen to end active is still false, which is why fsExitGate_ has to catch repeated calls
  // there.
  if (active) return;
  const bool paused = parts_.host.paused();
  // The precheck comes before anything is changed, so a refused start has nothing to undo and
  // fail() is told not to stop. The agent's version is asked for only when the agent is ready.
  const auto mb = parts_.host.availableMemoryMiB();
  const bool ready = agentReady();
  if (auto f = davoz::CoherencePrecheck::failure(ready, ready ? agentVersion() : std::nullopt, paused, mb)) {
    fail(*f, false);
    return;
  }
  auto wc = gwc_.lock();
  const bool fullScreen = wc && wc->win && (wc->win->styleMask() & ui::NSWindowStyle::fullScreen);
  // The start waits for the VM window to leave full screen; a second start meanwhile does not
  // toggle again.
  switch (fsExitGate_.enter(fullScreen)) {
    case davoz::FullScreenExitGate::Step::exitFullScreen: exitFullScreenThenStart(); return;
    case davoz::FullScreenExitGate::Step::wait: return;
    case davoz::FullScreenExitGate::Step::proceed: break;
  }
  // Set before the takeover below, which may feed a frame straight into frameArrived(), and before
  // anything else that looks at the flag. From here on a failure has to go through stop() to undo
  // the setup.
  active = true;
  starting = true;
  // Leftovers of an earlier attempt are cleared here. startTimedOut() reads guestFailure and
  // listSeenOfOtherSize_ to pick its message, so an old value would blame this start for a past
  // cause.
  guestFailure.reset();
  screenState.configSentFor.reset();
  listSeenOfOtherSize_ = false;
  removeFailureBanner();
  if (auto v = guestView()) {
    // Keys still held in the VM window are released first, because their key-up events may go
    // elsewhere once the input moves over to the panels.
    v->releaseHeldKeys();
    v->setCaptured(false);
  }
  base::logInfo(base::LogTag::seamless, "başlatılıyor");
  std::weak_ptr<CoherenceController> weak = shared_from_this();
  if (auto v = guestView()) {
    v->setScreenTakeover(weak);
    // If the view already shows a picture it is used at once; a guest with a still screen might
    // not send another frame for a while, and the start would be left without contents.
    if (v->currentContents) frameArrived(v->currentContents->contents, v->currentContents->width, v->currentContents->height);
  }
  if (auto w = windowController()) {
    w->cursor().onChange = [weak] {
      if (auto self = weak.lock()) self->refreshCursors();
    };
  }
  // A local monitor sees key-up events before they are dispatched. Returning the event passes it
  // on and returning nothing swallows it, so when the controller is gone the event is handed back
  // untouched.
  keyMonitor_ = ui::NSApplication::shared().addLocalMonitorForEvents(
      ui::NSEventMaskFromType(ui::NSEventType::keyUp), [weak](const ui::NSEvent& e) -> std::optional<ui::NSEvent> {
        auto self = weak.lock();
        return self ? self->monitorKeyUp(e) : std::optional<ui::NSEvent>(e);
      });
  updateLayout();
  sendWorkArea(std::nullopt, std::nullopt);
  // Agents below protocol 4 are not told about the mode at all; stop() has the same test, so the
  // on and off messages stay paired.
  if (agentAtLeast(4)) sendToGuest(AgentMessage{AgentMessage::Coherence{true}});
  requestResolution();
  // Gives the guest 15 s to deliver a usable window list. stop() cancels the item, and
  // startTimedOut() also checks that the mode is still starting.
  startTimeout_ = runloop::DispatchQueue::main()->asyncAfter(15, [weak] {
    if (auto self = weak.lock()) self->startTimedOut();
  });
  changed();
}

// Asks the VM window to leave full screen and calls start() again through fullScreenExitEnded().
// It returns at once, so the first start() call ends with active still false.
void CoherenceController::exitFullScreenThenStart() {
  auto wc = gwc_.lock();
  if (!wc || !wc->win) return;
  std::weak_ptr<CoherenceController> weak = shared_from_this();
  auto& center = parts_.center ? *parts_.center : notify::NotificationCenter::defaultCenter();
  // One completion shared by the notification and the 5 s fallback: the first one wins.
  auto done = std::make_shared<bool>(false);
  // The token sits in a shared optional because finish is built before the observer exists: the
  // closure holds the pointer and sees the value that is stored through it afterwards.
  auto token = std::make_shared<std::optional<notify::ObserverToken>>();
  auto finish = [weak, done, token, &center] {
    if (*done) return;
    *done = true;
    if (*token) center.removeObserver(**token);
    if (auto self = weak.lock()) self->fullScreenExitEnded();
  };
  *token = center.addObserver(ui::NSWindowDidExitFullScreenNotification, wc->win.get(),
                              runloop::DispatchQueue::main(), [finish](const notify::Notification&) { finish(); });
  runloop::DispatchQueue::main()->asyncAfter(5, finish);
  // Toggled last, with the observer and the fallback already in place, so the exit notification
  // cannot slip by unheard.
  wc->win->toggleFullScreen();
}

// Ends the wait for full screen. The gate's answer has three cases: empty means nobody waits any
// more, true means start now, and false means the window is still in full screen and the start is
// given up as failed.
void CoherenceController::fullScreenExitEnded() {
  auto wc = gwc_.lock();
  const bool still = wc && wc->win && (wc->win->styleMask() & ui::NSWindowStyle::fullScreen);
  const auto mayStart = fsExitGate_.exitFinished(still);
  if (!mayStart) return;
  if (*mayStart) {
    // The start runs again from the top, prechecks included, since the agent, the memory or the
    // paused state may have changed during a wait of up to 5 s.
    start();
    return;
  }
  base::logInfo(base::LogTag::seamless, "tam ekrandan çıkılamadı; giriş bırakıldı");
  lastExitReason = ExitReason::failed;
  changed();
}

// Ends the mode and puts everything start() and the run set up back in place. A second call
// returns at once. The guest is told only if notifyGuest is set, which the lost agent's path
// leaves off because nobody is there to hear it.
void CoherenceController::stop(bool notifyGuest, std::optional<ExitReason> reason) {
  if (!active) return;
  const double now = coherenceUptime();
  // Held and paced events go out first, while the geometry, the panels and the active flag still
  // stand; once geometry is reset absolutePointer() has no answer and an event could no longer be
  // placed.
  releaseHold(downHold.cancel(now));
  // A replay still running goes out at once, each event at its own point.
  deliverAt(paced.flush());
  if (pacedTimer_) pacedTimer_->cancel();
  pacedTimer_.reset();
  // Only a lost agent may leave the VM window hidden, and only if a keeper is alive and asks for
  // it. In that case the panels also close without a fade, and showVMWindow() is skipped below.
  const auto keeper = windowKeeper.lock();
  const bool keepHidden = reason == ExitReason::agentLost && keeper && keeper->keepsWindowHidden();
  // Cleared before the teardown, so handlers that run during it, or a nested stop(), see a mode
  // that has ended and return.
  active = false;
  starting = false;
  // Set before changed() posts at the end, so a listener that reads it on the notification finds
  // this stop's reason and not the previous one.
  lastExitReason = reason;
  if (startTimeout_) startTimeout_->cancel();
  startTimeout_.reset();
  fadeInPending = false;
  screenState.configSentFor.reset();
  if (notifyGuest && agentAtLeast(4)) sendToGuest(AgentMessage{AgentMessage::Coherence{false}});
  if (keyMonitor_) ui::NSApplication::shared().removeMonitor(*keyMonitor_);
  keyMonitor_.reset();
  if (auto v = guestView()) {
    v->releaseHeldKeys();
    v->endScreenTakeover();
  }
  if (auto w = windowController()) w->cursor().onChange = nullptr;
  // The panels are copied into their own vector because the map is cleared right after, while a
  // fade still needs them alive until its completion detaches them.
  std::vector<std::shared_ptr<CoherenceWindow>> all;
  for (auto& [id, p] : windows) all.push_back(p);
  closeWindows(all, keepHidden ? 0 : fadeDuration());
  windows.clear();
  order.clear();
  icons.clear();
  unrevealed.clear();
  lastList.reset();
  lastForeground.reset();
  geometry.reset();
  // Drops the reference to the last frame. The surface size stays, so later code must check
  // contents as well as the size to know that a picture is there.
  contents = {};
  hostMoves.clear();
  dragState.drag.cancel();
  // Takes a release that may still be waiting and discards it, so that the next run does not
  // settle a drag that belonged to this one.
  dragState.drag.takeRelease();
  if (dragTick_) dragTick_->cancel();
  dragTick_.reset();
  dragState.dragTickAt.reset();
  dragState.dragSnapshot.reset();
  dragState.dragStartShown.reset();
  dragState.dragSpot.reset();
  dragState.dragLastSrc.clear();
  stopDragLink();
  endDragTrail();
  underlayState.underlayColors.clear();
  if (holdTimer_) holdTimer_->cancel();
  holdTimer_.reset();
  if (applyAt_) applyAt_->second->cancel();
  applyAt_.reset();
  if (fullscreenTick_) fullscreenTick_->cancel();
  fullscreenTick_.reset();
  screenState.fullscreen.reset();
  restorePresentation();
  attention.clear();
  seamless::setDockBadge(std::nullopt);
  refreshDockTile();
  if (frameState.frameSync) frameState.frameSync->reset();
  if (frameSyncTick_) frameSyncTick_->cancel();
  frameSyncTick_.reset();
  if (!keepHidden) showVMWindow(fadeDuration() > 0);
  base::logInfo(base::LogTag::seamless, "kapalı (" + (reason ? davoz::CoherenceStartup::toString(*reason) : std::string("başarısız")) + (keepHidden ? ", pencere gizli" : "") + ")");
  changed();
}

// Brings the VM window back to the front, or to the back under the no-activate switch, where the
// application is not activated either. A fade is used only if the window was not visible already.
void CoherenceController::showVMWindow(bool fade) {
  auto wc = gwc_.lock();
  if (!wc || !wc->win) return;
  auto& win = wc->win;
  const bool wasVisible = win->isVisible();
  // Made transparent before it is ordered in, otherwise the window would show at full strength for
  // a moment before the fade.
  if (!wasVisible && fade) win->setAlphaValue(0);
  if (noActivate_)
    win->orderBack();
  else
    win->makeKeyAndOrderFront();
  if (!wasVisible && fade) {
    std::weak_ptr<ui::NSWindow> w = win;
    ui::NSAnimationContext::runAnimationGroup([w](ui::NSAnimationContext& ctx) {
      ctx.duration = 0.22;
      // As the panels fade in.
      ctx.timingFunction = ui::CAMediaTimingFunction::named(ui::CAMediaTimingFunction::Name::easeOut);
      if (auto win = w.lock()) win->setAlphaValue(1);
    });
  } else {
    // Without a fade the opacity is still set, in case an earlier fade left the window partly or
    // fully transparent.
    win->setAlphaValue(1);
  }
  if (!noActivate_) ui::NSApplication::shared().activate();
  wc->applyViewMode(false);
  // The guest display still has the screen's size: it goes back to the window's.
  wc->scheduleAutoResolution(WindowResolution::Trigger::userDisplaySetting);
}

// Fades the VM window out and then orders it out. With no fade time, or when the window is not
// visible, it goes at once.
void CoherenceController::hideVMWindow() {
  auto wc = gwc_.lock();
  if (!wc || !wc->win) return;
  auto win = wc->win;
  const double d = fadeDuration();
  if (d <= 0 || !win->isVisible()) {
    win->orderOut();
    return;
  }
  std::weak_ptr<CoherenceController> weak = shared_from_this();
  std::weak_ptr<ui::NSWindow> ww = win;
  ui::NSAnimationContext::runAnimationGroup(
      [d, ww](ui::NSAnimationContext& ctx) {
        ctx.duration = d;
        ctx.timingFunction = ui::CAMediaTimingFunction::named(ui::CAMediaTimingFunction::Name::easeOut);
        if (auto w = ww.lock()) w->setAlphaValue(0);
      },
      [weak, ww] {
        auto w = ww.lock();
        if (!w) return;
        auto self = weak.lock();
        // The mode may have stopped while the fade ran, and then the window must stay on screen.
        // The opacity returns to 1 either way, because an ordered-out window left at 0 would come
        // back invisible.
        if (self && self->active && !self->starting) w->orderOut();
        w->setAlphaValue(1);
      });
}

// Detaches the panels, after a fade if one is asked for. The caller should already have dropped or
// be about to drop its own references.
void CoherenceController::closeWindows(const std::vector<std::shared_ptr<CoherenceWindow>>& panels, double fade) {
  if (fade > 0 && !panels.empty()) {
    // A fading panel no longer stands for a live guest window, so mouse events pass through it to
    // whatever lies below.
    for (auto& p : panels) p->ignoresMouseEvents = true;
    ui::NSAnimationContext::runAnimationGroup(
        [&panels, fade](ui::NSAnimationContext& ctx) {
          ctx.duration = fade;
          ctx.timingFunction = ui::CAMediaTimingFunction::named(ui::CAMediaTimingFunction::Name::easeIn);
          for (auto& p : panels) p->setAlphaValue(0);
        },
        [panels] {
          // The completion holds a copy of the vector, since the caller's own is usually a local
          // that is gone when the fade ends. The animation block above runs during the call and
          // can use a reference.
          for (auto& p : panels) p->detach();
        });
    return;
  }
  for (auto& p : panels) p->detach();
}

void CoherenceController::agentDisconnected() {
  // Cleared even when the mode is off: the next agent has to announce the capability again before
  // multiScreenAllowed() can be true.
  guestHasScreensCapability = false;
  if (!active) return;
  base::logInfo(base::LogTag::seamless, "ajan bağlantısı koptu; pencere moduna dönülüyor");
  stop(false, ExitReason::agentLost);
}

// Repeats to the new session what start() sent: the display size, the work area and, from protocol
// 4, the message that the mode is on. While the mode is off there is nothing to repeat.
void CoherenceController::userSessionStarted() {
  if (!active) return;
  requestResolution();
  sendWorkArea(std::nullopt, std::nullopt);
  if (agentAtLeast(4)) sendToGuest(AgentMessage{AgentMessage::Coherence{true}});
}

// Follows a change of the host's screens. The old layout is saved before updateLayout() replaces
// it, since moving the windows later needs both the old and the new places.
void CoherenceController::screenParametersChanged() {
  if (!active) return;
  // The windows' places on the old screens, for moving them once the guest display has its
  // new size.
  std::optional<davoz::CoherenceDisplayLayout> old = screenState.layout;
  if (!old)
    if (auto screen = controllerScreen()) old = singleScreenLayout(*screen, std::nullopt);
  // Relocation needs the old layout, the geometry and a window list together. During a start no
  // windows have been settled on the old screens yet, so nothing is recorded.
  if (old && geometry && lastList && !starting) screenState.pendingRelocate = PendingRelocate{*old, *geometry, *lastList};
  updateLayout();
  requestResolution();
  sendWorkArea(std::nullopt, std::nullopt);
  applyWindowList();
}

void CoherenceController::fail(davoz::CoherenceFailure failure, bool stopping) {
  base::logInfo(base::LogTag::seamless, "başlatılamadı: " + failure.rawValue() + " — " + failure.title());
  showFailureBanner(failure);
  // Every refused start ends as failed, a paused VM's too: the auto-start waits for that word to
  // show the VM window again.
  if (stopping) {
    // stop() records the reason and posts the change itself, hence the return; a start refused
    // before it became active has nothing to stop and does both steps below.
    stop(true, ExitReason::failed);
    return;
  }
  lastExitReason = ExitReason::failed;
  changed();
}

// Shows one banner at a time: an old one is taken down first. lastFailure is recorded even when
// there is no overlay coordinator and the message becomes a 4 s toast without buttons.
void CoherenceController::showFailureBanner(davoz::CoherenceFailure failure) {
  using F = davoz::CoherenceFailure;
  auto wc = gwc_.lock();
  auto coordinator = wc ? VMOverlayCoordinator::attached(wc.get()) : nullptr;
  if (failureBanner) {
    auto old = failureBanner;
    failureBanner = nullptr;
    if (coordinator) coordinator->removeBanner(old);
  }
  lastFailure = failure;
  if (!coordinator) {
    if (wc && wc->toast) wc->toast->show(failure.title(), "exclamationmark.triangle", {}, 4.0, false);
    return;
  }
  auto banner = VMBannerView::make(failure.isWarning() ? "exclamationmark.triangle" : "macwindow.on.rectangle",
                                   failure.title(), failure.isWarning());
  banner->setToolTip(failure.detail());
  std::weak_ptr<CoherenceController> weak = shared_from_this();
  // The first button depends on the failure: missing or outdated tools offer an install, repeated
  // failures and a lost agent offer nothing, and the others offer a retry. The details and close
  // buttons follow in each case.
  switch (F::Case(failure)) {
    case F::toolsMissing:
    case F::toolsOutdated:
      banner->addButton(failure == F::toolsMissing ? "Araçları Kur" : "Araçları Güncelle",
                        VMBannerView::ButtonStyle::push, [weak] {
                          auto self = weak.lock();
                          if (self) self->parts_.tools.startInstall();
                        });
      break;
    case F::repeatedFailures:
    case F::agentLost:
      break;
    default:
      banner->addButton("Tekrar Dene", VMBannerView::ButtonStyle::push, [weak] {
        auto self = weak.lock();
        if (!self) return;
        // The old banner goes before the retry, so a new refusal shows a fresh one and a
        // successful start leaves none behind.
        self->removeFailureBanner();
        self->start();
      });
  }
  banner->addButton("Ayrıntılar", VMBannerView::ButtonStyle::link, [weak, failure] {
    if (auto self = weak.lock()) self->showFailureDetails(failure);
  });
  banner->addButton("Kapat", VMBannerView::ButtonStyle::close, [weak] {
    if (auto self = weak.lock()) self->removeFailureBanner();
  });
  failureBanner = banner;
  coordinator->addBanner(banner);
}

// The member is cleared even if the window or its coordinator is gone, so a stale banner is not
// kept for the next failure.
void CoherenceController::removeFailureBanner() {
  if (!failureBanner) return;
  auto banner = failureBanner;
  failureBanner = nullptr;
  auto wc = gwc_.lock();
  if (auto coordinator = wc ? VMOverlayCoordinator::attached(wc.get()) : nullptr) coordinator->removeBanner(banner);
}

void CoherenceController::showFailureDetails(davoz::CoherenceFailure failure) {
  auto alert = ui::NSAlert::make();
  alert->messageText = failure.title();
  alert->informativeText = failure.detail();
  alert->addButtonWithTitle("Tamam");
  auto wc = gwc_.lock();
  // A sheet needs a visible window to hang from. While the VM window is hidden the alert runs on
  // its own instead, and runModal() does not return until it is closed.
  if (wc && wc->win && wc->win->isVisible())
    alert->beginSheetModalForWindow(wc->win, nullptr);
  else
    alert->runModal();
}

void CoherenceController::startTimedOut() {
  startTimeout_.reset();
  if (!active || !starting) return;
  // Both the size and the contents are tested, because the size outlives stop(): after an earlier
  // run it can be above zero although this start has not received a frame.
  const auto f = davoz::CoherencePrecheck::timeoutFailure(surfaceW > 0 && !std::holds_alternative<std::monostate>(contents),
                                                        listSeenOfOtherSize_, guestFailure);
  base::logInfo(base::LogTag::seamless, "konuk pencere listesi gelmedi (liste " +
      (lastList ? std::to_string(lastList->screenW) + "x" + std::to_string(lastList->screenH) : std::string("yok")) +
      ", yüzey " + std::to_string(surfaceW) + "x" + std::to_string(surfaceH) + "); pencere moduna dönülüyor");
  fail(f, true);
}

// --- Host screens and the guest display ---

std::vector<davoz::CoherenceScreen> CoherenceController::hostScreens() const {
  std::vector<davoz::CoherenceScreen> out;
  for (auto& s : ui::NSScreen::screens()) {
    const double scale = guestScaleOf(s.backingScaleFactor);
    out.emplace_back(s.displayID, s.frame, s.visibleFrame, scale);
  }
  const std::string& mode = screenState.screensMode;
  if (out.empty() || mode.rfind("split", 0) != 0) return out;
  // Test mode: the first screen reported as its two halves.
  const auto first = out.front();
  const CGRect f = first.frame;
  // The left half is rounded down and the right one takes the rest, so no column is lost: a width
  // of 1513 gives 756 and 757.
  const double half = std::floor(f.width() * 0.5);
  const CGRect lf(f.minX(), f.minY(), half, f.height()), rf(f.minX() + half, f.minY(), f.width() - half, f.height());
  davoz::CoherenceScreen left(first.id, lf, first.visible.intersection(lf), first.scale);
  // Flipping the top bit gives the right half an id of its own: screen 1 becomes 0x80000001. Under
  // "split3" its scale is 1, which yields two screens of different scale if the real one has
  // another.
  davoz::CoherenceScreen right(first.id ^ 0x80000000u, rf, first.visible.intersection(rf),
                               mode == "split3" ? 1.0 : first.scale);
  out.erase(out.begin());
  out.insert(out.begin(), {left, right});
  return out;
}

// All conditions must hold, otherwise updateLayout() falls back to a single screen. The guest's
// capability arrives in a status message, so this can turn true only some time after the agent
// connects.
bool CoherenceController::multiScreenAllowed() const {
  return screenState.screensMode != "off" && presenter() && guestHasScreensCapability && agentReady() && agentAtLeast(5);
}

// Builds the log text of a layout. Ids are printed in hexadecimal, and a question mark stands for
// the guest size when the layout has no target within the display's limits.
std::string CoherenceController::layoutText(const davoz::CoherenceDisplayLayout& l) {
  std::string s;
  for (size_t i = 0; i < l.screens().size(); ++i) {
    const auto& sc = l.screens()[i];
    char id[16];
    std::snprintf(id, sizeof id, "%x", unsigned(sc.id));
    s += (i ? " | #" : "#") + std::string(id) + " " + macRectText(sc.frame) + "@" + std::to_string(int64_t(sc.scale)) + "x";
  }
  const auto t = l.target(davoz::CoherenceDisplayLimits::vdisplay);
  return s + " → konuk " + (t ? std::to_string(t->width) + "x" + std::to_string(t->height) : "?");
}

// Recomputes the guest display layout and tells whether it changed. Several screens are used only
// if they are allowed, really more than one, and fit the display limits; otherwise one screen is
// chosen.
bool CoherenceController::updateLayout() {
  std::optional<davoz::CoherenceDisplayLayout> multi;
  if (multiScreenAllowed()) {
    auto l = davoz::CoherenceDisplayLayout::make(hostScreens());
    if (l && l->isMulti() && l->target(davoz::CoherenceDisplayLimits::vdisplay)) multi = l;
  }
  const bool wasMulti = screenState.layout && screenState.layout->isMulti();
  std::optional<davoz::CoherenceDisplayLayout> next;
  if (multi) {
    next.emplace(*multi);
  } else {
    // One screen: the VM window's (else the main one). Agents from protocol 5 get the work
    // area and a display over the whole screen; older ones a display of the visible frame, so
    // the guest's top-left pixel sits below the menu bar.
    std::optional<ui::NSScreen> screen;
    if (auto wc = gwc_.lock(); wc && wc->win) screen = wc->win->screen();
    if (!screen) screen = ui::NSScreen::mainScreen();
    // With no screen at all the previous layout is kept and reported as unchanged.
    if (!screen) return false;
    const double backing = screen->backingScaleFactor;
    const double scale = guestScaleOf(backing);
    const CGRect area = agentAtLeast(5) ? screen->frame : screen->visibleFrame;
    next = davoz::CoherenceDisplayLayout::make(
        {davoz::CoherenceScreen(screen->displayID, area, screen->visibleFrame.intersection(area), scale)});
  }
  // The log line is written only if the old or the new layout has several screens, so plain
  // changes of a single screen stay quiet.
  const bool differs = next != screenState.layout;
  screenState.layout = next;
  if (differs && (multi || wasMulti)) base::logInfo(base::LogTag::seamless, "ekran düzeni: " + (multi ? layoutText(*multi) : std::string("tek ekran")));
  return differs;
}

// Empty until both a layout and a frame size are known; a size of zero or less would give no
// meaningful scale.
std::optional<davoz::CoherenceGeometry> CoherenceController::currentGeometry() const {
  if (!screenState.layout || surfaceW <= 0 || surfaceH <= 0) return std::nullopt;
  return screenState.layout->geometry(surfaceW, surfaceH);
}

// Asks for the target size on two paths, the agent's request and the display device's preferred
// size. Neither depends on the other's success, and the log says whether the agent took its part.
void CoherenceController::requestResolution() {
  const auto t = targetResolution();
  const auto screen = controllerScreen();
  if (!t || !screen) return;
  // The target's own scale wins; zero or less means it carries none, and the screen's backing
  // scale is used instead.
  const double scale = t->scale > 0 ? double(t->scale) : guestScaleOf(screen->backingScaleFactor);
  // Under the quality preset the guest keeps its own DPI; the display device still learns it.
  std::optional<int64_t> dpi;
  if (displayQuality() != davoz::DisplayQuality::quality) dpi = davoz::DisplayQuality::dpiPercent(scale);
  const bool sent = parts_.agent.requestDisplay(t->width, t->height, dpi);
  if (auto vd = parts_.display.vdisplay()) vd->setPreferredSize(int(t->width), int(t->height), davoz::DisplayQuality::dpiPercent(scale));
  base::logInfo(base::LogTag::seamless, "çözünürlük " + std::to_string(t->width) + "x" + std::to_string(t->height) +
      " ajan=" + (sent ? "true" : "false"));
}

davoz::DisplayQuality CoherenceController::displayQuality() const {
  return parts_.display.quality();
}

double CoherenceController::guestScaleOf(double backing) const {
  return parts_.display.guestScale(backing);
}

// Host points have their origin at the bottom left and guest pixels at the top left, so y is
// measured down from the visible area's top edge. At scale 2 with an area from (0, 0) to (1440,
// 900), the point (100, 800) becomes pixel (200, 200), which g.absolute() turns into pointer
// units.
std::optional<std::pair<int64_t, int64_t>> CoherenceController::absolutePointer(CGPoint p) const {
  if (!geometry) return std::nullopt;
  const auto& g = *geometry;
  const int64_t x = int64_t(g.scale * (p.x - g.visible.minX()));
  const int64_t y = int64_t(g.scale * (g.visible.maxY() - p.y));
  return g.absolute(x, y);
}

// Turns a top-left based panel point into a screen point. For a panel at (100, 200) of 400 by 300
// points, (10, 20) becomes (110, 480), since y runs down from the top edge at 500.
std::optional<CGPoint> CoherenceController::screenPoint(const CoherenceWindow& panel, double x, double y,
                                                        bool center) const {
  const CGRect f = panel.frame();
  if (center) {
    const auto& region = panel.surfaceView->visibleRegion;
    const CGRect sv = panel.surfaceView->frame();
    // A partly covered panel is aimed at through its first visible rectangle, because the middle
    // of the whole panel may lie under another window. Without a region, or with an empty one, the
    // panel's middle is used.
    if (region && !region->empty()) {
      const CGRect& r = region->front();
      // Surface-local (top-left origin) to screen.
      return CGPoint{f.minX() + sv.minX() + r.midX(), f.minY() + sv.maxY() - r.midY()};
    }
    return CGPoint{f.midX(), f.midY()};
  }
  return CGPoint{f.minX() + x, f.maxY() - y};
}

// --- Agent messages ---

void CoherenceController::handleAgentMessage(const AgentMessage& message) {
  using M = AgentMessage;
  // Window lists matter only while the mode is on. The comparisons with lastList must come before
  // it is overwritten, as they decide whether the change is worth a log or trace line.
  if (auto* w = std::get_if<M::Windows>(&message.value)) {
    if (!active) return;
    const auto& list = w->list;
    if (!lastList || lastList->taskbars != list.taskbars || lastList->workAreas != list.workAreas ||
        lastList->dpi != list.dpi) {
      if (lastList || list.taskbars || list.workAreas || list.dpi)
        base::logInfo(base::LogTag::seamless, "konuk görev çubuğu=[" + rectListText(list.taskbars) + "] çalışma alanı=[" +
            rectListText(list.workAreas) + "] dpi=" + (list.dpi ? std::to_string(*list.dpi) : "yok"));
    }
    if ((lastList ? lastList->foreground : std::nullopt) != list.foreground && (lastList || list.foreground))
      switches.traceLine("fg id=" + optText(list.foreground));
    lastList = list;
    // Icons of windows that left the guest's list go with them.
    std::set<int64_t> listed;
    for (const auto& win : list.windows) listed.insert(win.id);
    std::erase_if(icons, [&](const auto& icon) { return !listed.count(icon.first); });
    // A list whose foreground is the awaited window may end a press hold, so the hold is checked
    // before the panels are updated.
    if (downHold.holding()) releaseHold(downHold.foreground(list.foreground, coherenceUptime()));
    applyWindowList();
    // Asked again after the list was applied: attention, the badge and full-screen handling belong
    // to a mode that is fully running.
    if (!active || starting) return;
    // The guest's display may differ from the size asked for: the configuration follows it.
    if (agentAtLeast(5) && screenState.configSentFor && *screenState.configSentFor != std::make_pair(list.screenW, list.screenH))
      sendWorkArea(list.screenW, list.screenH);
    // Windows missing from the list can no longer ask for attention, so the badge is refreshed
    // right after the list has been taken in.
    attention.applied(list);
    updateDockBadge();
    updateFullscreen(list);
    return;
  }
  if (auto* icon = std::get_if<M::WindowIcon>(&message.value)) {
    if (!active) return;
    // Only windows of the guest's current list keep an icon, so a guest cannot grow the cache
    // with identifiers it never shows.
    if (!lastList || std::none_of(lastList->windows.begin(), lastList->windows.end(),
                                  [&](const GuestWindowInfo& w) { return w.id == icon->id; }))
      return;
    // An icon that does not decode is dropped without a word.
    auto picture = integration::decodeBase64Image(icon->png);
    if (!picture) return;
    auto image = integration::nsImage(*picture);
    // Cached by window id for later use, and set at once on a panel that is already open. The Dock
    // tile is refreshed only if the icon belongs to the last foreground window.
    icons[icon->id] = image;
    if (auto it = windows.find(icon->id); it != windows.end()) it->second->miniwindowImage = image;
    if (lastForeground == icon->id) refreshDockTile();
    return;
  }
  if (auto* s = std::get_if<M::Status>(&message.value)) {
    // Each announcement replaces the earlier one, so a capability that is left out is switched
    // off. Names must match a whole piece between commas: "a,screens" counts, "screens2" does not.
    if (s->kind == "coh-caps") {
      std::stringstream in(s->detail);
      std::string piece;
      bool screens = false;
      while (std::getline(in, piece, ','))
        if (piece == "screens") screens = true;
      guestHasScreensCapability = screens;
      guestHasFgAckCapability = davoz::CoherenceFgAck::capable(s->detail, davoz::CoherenceFgAck::capability);
      guestHasFgPointCapability =
          davoz::CoherenceFgAck::capable(s->detail, davoz::CoherenceFgAck::pointCapability);
    } else if (s->kind == davoz::CoherenceFgAck::statusKind) {
      // Only a whole acknowledgement (window and result) may end a hold on that window.
      auto ack = davoz::CoherenceFgAck::parse(s->detail);
      if (!ack) return;
      switches.traceLine(ack->traceText());
      if (downHold.holding()) releaseHold(downHold.ack(ack->id, coherenceUptime()));
      if (active && updateLayout()) {
        requestResolution();
        sendWorkArea(std::nullopt, std::nullopt);
        applyWindowList();
      }
    } else if (s->kind == "coherence") {
      base::logInfo(base::LogTag::seamless, "konuk: " + guestLogText(s->detail));
    }
    return;
  }
  if (auto* ext = std::get_if<M::CohExt>(&message.value)) {
    if (auto* f = std::get_if<davoz::CoherenceExtMessage::Fail>(&ext->message.value)) {
      base::logInfo(base::LogTag::seamless, "konuk hata bildirdi: " + guestLogText(f->code) + " " + guestLogText(f->detail));
      // A code the host does not know still counts as a failure and is shown as
      // displayConfigFailed.
      const auto failure = davoz::CoherenceFailure::fromGuestCode(f->code).value_or(davoz::CoherenceFailure::displayConfigFailed);
      if (!active) return;
      // During a start only noSession, busy and lowMemory end it at once. Other failures are kept
      // for startTimedOut(), as the guest may still deliver its windows in time.
      if (starting) {
        guestFailure = failure;
        if (failure == davoz::CoherenceFailure::noSession || failure == davoz::CoherenceFailure::busy ||
            failure == davoz::CoherenceFailure::lowMemory)
          fail(failure, true);
        return;
      }
      // Once the mode runs, a guest failure is only shown as a toast and the mode goes on.
      if (auto wc = gwc_.lock(); wc && wc->toast)
        wc->toast->show(failure.title(), "exclamationmark.triangle", {}, 4.0, false);
      return;
    }
    if (auto* f = std::get_if<davoz::CoherenceExtMessage::Flash>(&ext->message.value)) flash(f->id, f->on);
  }
}

// Notes that a guest window starts or stops flashing, then updates the badge. A flash in the
// window the user is working in is passed on as suppressed.
void CoherenceController::flash(int64_t id, bool on) {
  if (!active) return;
  auto& app = ui::NSApplication::shared();
  auto key = std::dynamic_pointer_cast<CoherenceWindow>(app.keyWindow());
  // Stays empty when the key window is not a guest panel, and an empty value does not equal any
  // id, so such a flash is not suppressed.
  std::optional<int64_t> focus;
  if (key) focus = key->guestID;
  base::logInfo(base::LogTag::seamless, "dikkat: pencere " + std::to_string(id) + " " + (on ? "yanıp sönüyor" : "bitti") +
      " (Mac odak=" + (focus ? std::to_string(*focus) : "-") + ")");
  // The user is working in that very window: nothing to draw attention to.
  const bool suppressed = app.isActive() && focus == id;
  // attention.flash() stands first so that it runs even with bouncing switched off; in the other
  // order its record of flashing windows would miss the event.
  if (attention.flash(id, on, suppressed) && options.bounceOnFlash) app.requestUserAttention();
  updateDockBadge();
}

void CoherenceController::updateDockBadge() {
  // With the option off an empty badge is set, which also clears one that was shown before.
  seamless::setDockBadge(options.bounceOnFlash ? attention.badge() : std::nullopt);
}

}  // namespace pivla
