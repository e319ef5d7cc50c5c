#include "pivla/seamless/CoherenceController.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <sstream>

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
#include "vmm/seamless/CoherenceOcclusion.h"

namespace pivla {

using davoz::AgentMessage;
using davoz::CoherencePixelRect;
using davoz::GuestWindowAction;
using davoz::GuestWindowInfo;
using davoz::GuestWindowKind;

bool CoherenceController::anyActive = false;

namespace {

std::string lookup(const std::map<std::string, std::string>& env, const char* key) {
  auto it = env.find(key);
  return it == env.end() ? std::string() : it->second;
}

// Beside the shared overload, not hiding it.
using pivla::rectText;
std::string rectText(int64_t x, int64_t y, int64_t w, int64_t h) {
  return std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(w) + "x" + std::to_string(h);
}
std::string macRectText(const CGRect& r) {
  return rectText(int64_t(r.minX()), int64_t(r.minY()), int64_t(r.width()), int64_t(r.height()));
}
std::string idsText(const std::vector<int64_t>& ids) {
  std::string s = "[";
  for (size_t i = 0; i < ids.size(); ++i) s += (i ? ", " : "") + std::to_string(ids[i]);
  return s + "]";
}
std::string optText(std::optional<int64_t> v) { return v ? std::to_string(*v) : "nil"; }
std::string rectsText(const std::optional<std::vector<davoz::CoherencePixelRect>>& rects) {
  if (!rects) return "nil";
  std::string s;
  for (size_t i = 0; i < rects->size(); ++i) s += (i ? "; " : "") + rectText((*rects)[i]);
  return s;
}

// The target: the guest window clipped to the guest frame.
CoherencePixelRect clipped(const GuestWindowInfo& w, int64_t surfaceW, int64_t surfaceH) {
  const int64_t left = std::max<int64_t>(w.x, 0), top = std::max<int64_t>(w.y, 0);
  const int64_t right = std::min<int64_t>(w.x + w.width, surfaceW), bottom = std::min<int64_t>(w.y + w.height, surfaceH);
  return {left, top, right - left, bottom - top};
}

// The host screen point of an event: its window's origin plus its place in the window.
CGPoint eventScreenPoint(const ui::NSEvent& event) {
  if (auto w = event.window.lock())
    return CGPoint{w->frame().minX() + event.locationInWindow.x, w->frame().minY() + event.locationInWindow.y};
  return event.locationInWindow;
}

bool isPanelEvent(const ui::NSEvent& event) {
  return std::dynamic_pointer_cast<CoherenceWindow>(event.window.lock()) != nullptr;
}

}  // namespace

std::shared_ptr<CoherenceController> CoherenceController::make(const std::shared_ptr<GuestWindowController>& wc,
                                                               Services services) {
  auto c = std::shared_ptr<CoherenceController>(new CoherenceController(wc, std::move(services)));
  c->install();
  return c;
}

CoherenceController::CoherenceController(const std::shared_ptr<GuestWindowController>& wc, Services services)
    : gwc_(wc), services_(std::move(services)) {
  const auto env = services_.env.value_or(std::map<std::string, std::string>{});
  options = davoz::CoherenceOptions(env);
  noActivate_ = lookup(env, "HV_NO_ACTIVATE") == "1";
  screensMode = lookup(env, "HV_COHERENCE_SCREENS");
  std::transform(screensMode.begin(), screensMode.end(), screensMode.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
}

CoherenceController::~CoherenceController() {
  auto& center = services_.center ? *services_.center : notify::NotificationCenter::defaultCenter();
  for (auto t : observers_) center.removeObserver(t);
  if (appearanceObs_) notify::NotificationCenter::defaultCenter().removeObserver(*appearanceObs_);
}

void CoherenceController::install() {
  auto& center = services_.center ? *services_.center : notify::NotificationCenter::defaultCenter();
  std::weak_ptr<CoherenceController> weak = shared_from_this();
  seamless::DisplayPathNotice::Inputs notice;
  notice.state = [weak] {
    seamless::DisplayPathNotice::State st;
    auto self = weak.lock();
    if (!self) return st;
    st.active = self->active;
    auto p = self->presenter();
    st.presenter = p != nullptr;
    st.presenterHasSize = p && p->currentSize();
    st.surfaceW = self->surfaceW;
    st.surfaceH = self->surfaceH;
    return st;
  };
  notice.postToast = services_.postGuestToast;
  displayPathNotice = seamless::DisplayPathNotice::make(notice);
  auto main = runloop::DispatchQueue::main();
  // Delivered right where the bridge posts on the main queue: the message lives only during
  // that post, so a later delivery would read a freed message.
  observers_.push_back(center.addObserver(GuestAgentBridge::integrationMessage, nullptr, nullptr,
                                          [weak](const notify::Notification& n) {
                                            auto self = weak.lock();
                                            if (self && n.object)
                                              self->handleAgentMessage(*static_cast<const AgentMessage*>(n.object));
                                          }));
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

// --- Agent access ---

bool CoherenceController::agentReady() const {
  if (services_.agentReady) return services_.agentReady();
  auto b = GuestAgentBridge::shared();
  return b && b->session()->isReady();
}

std::optional<int64_t> CoherenceController::agentVersion() const {
  if (services_.agentVersion) return services_.agentVersion();
  auto b = GuestAgentBridge::shared();
  return b ? b->session()->guestVersion() : std::nullopt;
}

bool CoherenceController::agentAtLeast(int64_t version) const {
  if (!agentReady()) return false;
  auto v = agentVersion();
  return v && *v >= version;
}

void CoherenceController::sendToGuest(const AgentMessage& message) {
  if (services_.send) {
    services_.send(message);
    return;
  }
  if (auto b = GuestAgentBridge::shared()) b->send(message);
}

std::shared_ptr<GuestView> CoherenceController::guestView() const {
  auto wc = gwc_.lock();
  return wc ? wc->view : nullptr;
}

void CoherenceController::changed() {
  auto& center = services_.center ? *services_.center : notify::NotificationCenter::defaultCenter();
  center.post(changedNotification);
  if (onStateChanged) onStateChanged();
}

double CoherenceController::fadeDuration() const {
  return davoz::CoherenceTransition::duration(options.animation, reduceMotion && reduceMotion());
}

// --- Start and stop ---

void CoherenceController::start() {
  if (active) return;
  const bool paused = services_.paused && services_.paused();
  const auto mb = services_.hostAvailableMB ? services_.hostAvailableMB() : std::nullopt;
  const bool ready = agentReady();
  if (auto f = davoz::CoherencePrecheck::failure(ready, ready ? agentVersion() : std::nullopt, paused, mb)) {
    fail(*f, false);
    return;
  }
  auto wc = gwc_.lock();
  if (wc && wc->win && (wc->win->styleMask() & ui::NSWindowStyle::fullScreen)) {
    // The start waits for the VM window to leave full screen; a second start meanwhile does not
    // toggle again.
    if (fsWaiting_) return;
    fsWaiting_ = true;
    exitFullScreenThenStart();
    return;
  }
  fsWaiting_ = false;
  active = true;
  anyActive = true;
  starting = true;
  guestFailure.reset();
  configSentFor.reset();
  listSeenOfOtherSize_ = false;
  removeFailureBanner();
  if (auto v = guestView()) {
    v->releaseHeldKeys();
    v->setCaptured(false);
  }
  say("[kesintisiz] başlatılıyor");
  std::weak_ptr<CoherenceController> weak = shared_from_this();
  if (auto v = guestView()) {
    v->absolutePointer = [weak](CGPoint p) -> std::optional<std::pair<int64_t, int64_t>> {
      auto self = weak.lock();
      return self ? self->absolutePointer(p) : std::nullopt;
    };
    v->onContents = [weak](const GuestView::Contents& c) {
      if (auto self = weak.lock()) self->frameArrived(c.contents, c.width, c.height);
    };
    if (v->currentContents) frameArrived(v->currentContents->contents, v->currentContents->width, v->currentContents->height);
  }
  GuestCursor::shared().onChange = [weak] {
    if (auto self = weak.lock()) self->refreshCursors();
  };
  keyMonitor_ = ui::NSApplication::shared().addLocalMonitorForEvents(
      ui::NSEventMaskFromType(ui::NSEventType::keyUp), [weak](const ui::NSEvent& e) -> std::optional<ui::NSEvent> {
        auto self = weak.lock();
        return self ? self->monitorKeyUp(e) : std::optional<ui::NSEvent>(e);
      });
  updateLayout();
  sendWorkArea(std::nullopt, std::nullopt);
  if (agentAtLeast(4)) sendToGuest(AgentMessage{AgentMessage::Coherence{true}});
  requestResolution();
  startTimeout_ = runloop::DispatchQueue::main()->asyncAfter(15, [weak] {
    if (auto self = weak.lock()) self->startTimedOut();
  });
  changed();
}

void CoherenceController::exitFullScreenThenStart() {
  auto wc = gwc_.lock();
  if (!wc || !wc->win) return;
  std::weak_ptr<CoherenceController> weak = shared_from_this();
  auto& center = services_.center ? *services_.center : notify::NotificationCenter::defaultCenter();
  // One completion shared by the notification and the 5 s fallback: the first one wins.
  auto done = std::make_shared<bool>(false);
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
  wc->win->toggleFullScreen();
}

void CoherenceController::fullScreenExitEnded() {
  if (!fsWaiting_) return;
  fsWaiting_ = false;
  auto wc = gwc_.lock();
  const bool still = wc && wc->win && (wc->win->styleMask() & ui::NSWindowStyle::fullScreen);
  if (!still) {
    start();
    return;
  }
  say("[kesintisiz] tam ekrandan çıkılamadı; giriş bırakıldı");
  lastExitReason = ExitReason::failed;
  changed();
}

void CoherenceController::stop(bool notifyGuest, ExitReason reason) {
  if (!active) return;
  const double now = coherenceUptime();
  releaseHold(downHold.cancel(now));
  const bool keepHidden = reason == ExitReason::agentLost && keepWindowHiddenOnAgentLoss && keepWindowHiddenOnAgentLoss();
  active = false;
  anyActive = false;
  starting = false;
  lastExitReason = reason;
  if (startTimeout_) startTimeout_->cancel();
  startTimeout_.reset();
  fadeInPending = false;
  configSentFor.reset();
  if (notifyGuest && agentAtLeast(4)) sendToGuest(AgentMessage{AgentMessage::Coherence{false}});
  if (keyMonitor_) ui::NSApplication::shared().removeMonitor(*keyMonitor_);
  keyMonitor_.reset();
  if (auto v = guestView()) {
    v->releaseHeldKeys();
    v->absolutePointer = nullptr;
    v->onContents = nullptr;
  }
  GuestCursor::shared().onChange = nullptr;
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
  contents = {};
  hostMoves.clear();
  drag.cancel();
  drag.takeRelease();
  if (dragTick_) dragTick_->cancel();
  dragTick_.reset();
  dragTickAt.reset();
  dragSnapshot.reset();
  dragStartShown.reset();
  dragSpot.reset();
  dragLastSrc.clear();
  stopDragLink();
  endDragTrail();
  underlayColors.clear();
  if (holdTimer_) holdTimer_->cancel();
  holdTimer_.reset();
  if (applyAt_) applyAt_->second->cancel();
  applyAt_.reset();
  if (fullscreenTick_) fullscreenTick_->cancel();
  fullscreenTick_.reset();
  fullscreen.reset();
  restorePresentation();
  attention.clear();
  seamless::setDockBadge(std::nullopt);
  refreshDockTile();
  if (frameSync) frameSync->reset();
  if (frameSyncTick_) frameSyncTick_->cancel();
  frameSyncTick_.reset();
  if (!keepHidden) showVMWindow(fadeDuration() > 0);
  say("[kesintisiz] kapalı (" + davoz::CoherenceStartup::toString(reason) + (keepHidden ? ", pencere gizli" : "") + ")");
  changed();
}

void CoherenceController::showVMWindow(bool fade) {
  auto wc = gwc_.lock();
  if (!wc || !wc->win) return;
  auto& win = wc->win;
  const bool wasVisible = win->isVisible();
  if (!wasVisible && fade) win->setAlphaValue(0);
  if (noActivate_)
    win->orderBack();
  else
    win->makeKeyAndOrderFront();
  if (!wasVisible && fade) {
    std::weak_ptr<ui::NSWindow> w = win;
    ui::NSAnimationContext::runAnimationGroup([w](ui::NSAnimationContext& ctx) {
      ctx.duration = 0.22;
      if (auto win = w.lock()) win->setAlphaValue(1);
    });
  } else {
    win->setAlphaValue(1);
  }
  if (!noActivate_) ui::NSApplication::shared().activate();
  wc->applyViewMode(false);
}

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
        if (auto w = ww.lock()) w->setAlphaValue(0);
      },
      [weak, ww] {
        auto w = ww.lock();
        if (!w) return;
        auto self = weak.lock();
        if (self && self->active && !self->starting) w->orderOut();
        w->setAlphaValue(1);
      });
}

void CoherenceController::closeWindows(const std::vector<std::shared_ptr<CoherenceWindow>>& panels, double fade) {
  if (fade > 0 && !panels.empty()) {
    for (auto& p : panels) p->ignoresMouseEvents = true;
    ui::NSAnimationContext::runAnimationGroup(
        [&panels, fade](ui::NSAnimationContext& ctx) {
          ctx.duration = fade;
          for (auto& p : panels) p->setAlphaValue(0);
        },
        [panels] {
          for (auto& p : panels) p->detach();
        });
    return;
  }
  for (auto& p : panels) p->detach();
}

void CoherenceController::agentDisconnected() {
  guestHasScreensCapability = false;
  if (!active) return;
  say("[kesintisiz] ajan bağlantısı koptu; pencere moduna dönülüyor");
  stop(false, ExitReason::agentLost);
}

void CoherenceController::userSessionStarted() {
  if (!active) return;
  requestResolution();
  sendWorkArea(std::nullopt, std::nullopt);
  if (agentAtLeast(4)) sendToGuest(AgentMessage{AgentMessage::Coherence{true}});
}

void CoherenceController::screenParametersChanged() {
  if (!active) return;
  // The windows' places on the old screens, for moving them once the guest display has its
  // new size.
  std::optional<davoz::CoherenceDisplayLayout> old = layout;
  if (!old)
    if (auto screen = controllerScreen()) old = singleScreenLayout(*screen, std::nullopt);
  if (old && geometry && lastList && !starting) pendingRelocate = PendingRelocate{*old, *geometry, *lastList};
  updateLayout();
  requestResolution();
  sendWorkArea(std::nullopt, std::nullopt);
  applyWindowList();
}

void CoherenceController::fail(davoz::CoherenceFailure failure, bool stopping) {
  say("[kesintisiz] başlatılamadı: " + failure.rawValue() + " — " + failure.title());
  showFailureBanner(failure);
  if (stopping) {
    stop(true, ExitReason::failed);
    return;
  }
  lastExitReason = ExitReason::failed;
  changed();
}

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
  switch (F::Case(failure)) {
    case F::toolsMissing:
    case F::toolsOutdated:
      banner->addButton(failure == F::toolsMissing ? "Araçları Kur" : "Araçları Güncelle",
                        VMBannerView::ButtonStyle::push, [weak] {
                          auto self = weak.lock();
                          if (self && self->services_.startToolsInstall) self->services_.startToolsInstall();
                        });
      break;
    case F::repeatedFailures:
    case F::agentLost:
      break;
    default:
      banner->addButton("Tekrar Dene", VMBannerView::ButtonStyle::push, [weak] {
        auto self = weak.lock();
        if (!self) return;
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
  if (wc && wc->win && wc->win->isVisible())
    alert->beginSheetModalForWindow(wc->win, nullptr);
  else
    alert->runModal();
}

void CoherenceController::startTimedOut() {
  startTimeout_.reset();
  if (!active || !starting) return;
  const auto f = davoz::CoherencePrecheck::timeoutFailure(surfaceW > 0 && !std::holds_alternative<std::monostate>(contents),
                                                        listSeenOfOtherSize_, guestFailure);
  say("[kesintisiz] başlatma zaman aşımına uğradı (" + f.rawValue() + ")");
  fail(f, true);
}

// --- Host screens and the guest display ---

std::vector<davoz::CoherenceScreen> CoherenceController::hostScreens() const {
  std::vector<davoz::CoherenceScreen> out;
  for (auto& s : ui::NSScreen::screens()) {
    const double scale = services_.guestScale ? services_.guestScale(s.backingScaleFactor) : s.backingScaleFactor;
    out.emplace_back(s.displayID, s.frame, s.visibleFrame, scale);
  }
  const std::string& mode = screensMode;
  if (out.empty() || mode.rfind("split", 0) != 0) return out;
  // Test mode: the first screen reported as its two halves.
  const auto first = out.front();
  const CGRect f = first.frame;
  const double half = std::floor(f.width() * 0.5);
  const CGRect lf(f.minX(), f.minY(), half, f.height()), rf(f.minX() + half, f.minY(), f.width() - half, f.height());
  davoz::CoherenceScreen left(first.id, lf, first.visible.intersection(lf), first.scale);
  davoz::CoherenceScreen right(first.id ^ 0x80000000u, rf, first.visible.intersection(rf),
                               mode == "split3" ? 1.0 : first.scale);
  out.erase(out.begin());
  out.insert(out.begin(), {left, right});
  return out;
}

bool CoherenceController::multiScreenAllowed() const {
  return screensMode != "off" && presenter() && guestHasScreensCapability && agentReady() && agentAtLeast(5);
}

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

bool CoherenceController::updateLayout() {
  std::optional<davoz::CoherenceDisplayLayout> multi;
  if (multiScreenAllowed()) {
    auto l = davoz::CoherenceDisplayLayout::make(hostScreens());
    if (l && l->isMulti() && l->target(davoz::CoherenceDisplayLimits::vdisplay)) multi = l;
  }
  const bool wasMulti = layout && layout->isMulti();
  std::optional<davoz::CoherenceDisplayLayout> next;
  if (multi) {
    next.emplace(*multi);
  } else {
    // One screen: the VM window's (else the main one), the guest display over all of it.
    std::optional<ui::NSScreen> screen;
    if (auto wc = gwc_.lock(); wc && wc->win) screen = wc->win->screen();
    if (!screen) screen = ui::NSScreen::mainScreen();
    if (!screen) return false;
    const double backing = screen->backingScaleFactor;
    const double scale = services_.guestScale ? services_.guestScale(backing) : backing;
    next = davoz::CoherenceDisplayLayout::make(
        {davoz::CoherenceScreen(screen->displayID, screen->frame, screen->visibleFrame, scale)});
  }
  const bool differs = next != layout;
  layout = next;
  if (differs && (multi || wasMulti)) say("[kesintisiz] ekran düzeni: " + (multi ? layoutText(*multi) : std::string("tek ekran")));
  return differs;
}

std::optional<davoz::CoherenceGeometry> CoherenceController::currentGeometry() const {
  if (!layout || surfaceW <= 0 || surfaceH <= 0) return std::nullopt;
  return layout->geometry(surfaceW, surfaceH);
}

void CoherenceController::requestResolution() {
  if (!layout || !services_.requestDisplay) return;
  auto t = layout->target(davoz::CoherenceDisplayLimits::vdisplay);
  if (!t) return;
  const int64_t dpi = std::clamp<int64_t>(int64_t(std::lround(t->scale * 4) * 25), 100, 400);
  services_.requestDisplay(t->width, t->height, dpi);
}

std::optional<std::pair<int64_t, int64_t>> CoherenceController::absolutePointer(CGPoint p) const {
  if (!geometry) return std::nullopt;
  const auto& g = *geometry;
  const int64_t x = int64_t(g.scale * (p.x - g.visible.minX()));
  const int64_t y = int64_t(g.scale * (g.visible.maxY() - p.y));
  return g.absolute(x, y);
}

std::optional<CGPoint> CoherenceController::screenPoint(const CoherenceWindow& panel, double x, double y,
                                                        bool center) const {
  const CGRect f = panel.frame();
  if (center) {
    const auto& region = panel.surfaceView->visibleRegion;
    const CGRect sv = panel.surfaceView->frame();
    if (region && !region->empty()) {
      const CGRect& r = region->front();
      // Surface-local (top-left origin) to screen.
      return CGPoint{f.minX() + sv.minX() + r.midX(), f.minY() + sv.maxY() - r.midY()};
    }
    return CGPoint{f.midX(), f.midY()};
  }
  return CGPoint{f.minX() + x, f.maxY() - y};
}

// --- The window list ---

void CoherenceController::scheduleApply(double at) {
  const double now = coherenceUptime();
  if (applyAt_ && applyAt_->first <= at && applyAt_->first > now - 0.001) return;
  if (applyAt_) applyAt_->second->cancel();
  std::weak_ptr<CoherenceController> weak = shared_from_this();
  auto item = std::make_shared<runloop::WorkItem>([weak] {
    auto self = weak.lock();
    if (!self) return;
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
    if (it == windows.end() || it->second->kind != w.kind) out.push_back(w);
  }
  return out;
}

std::vector<int64_t> CoherenceController::panelOrder(const std::vector<GuestWindowInfo>& list) const {
  std::vector<int64_t> out;
  for (auto& w : list)
    if (windows.count(w.id)) out.push_back(w.id);
  return out;
}

void CoherenceController::activate() {
  starting = false;
  if (startTimeout_) startTimeout_->cancel();
  startTimeout_.reset();
  removeFailureBanner();
  fadeInPending = fadeDuration() > 0;
  hideVMWindow();
  say("[kesintisiz] etkin (" + std::to_string(lastList->windows.size()) + " pencere)");
  if (displayPathNotice) displayPathNotice->scheduleAfterActivation();
  changed();
}

void CoherenceController::detachPanel(int64_t id) {
  auto it = windows.find(id);
  if (it == windows.end()) return;
  auto panel = it->second;
  windows.erase(it);
  std::erase(unrevealed, panel);
  panel->detach();
}

void CoherenceController::applyWindowList() {
  if (!active || !lastList) return;
  if (lastList->screenW != surfaceW || lastList->screenH != surfaceH) {
    listSeenOfOtherSize_ = true;
    return;
  }
  auto g = currentGeometry();
  if (!g || std::holds_alternative<std::monostate>(contents)) return;
  geometry = g;
  if (starting) activate();
  applying = true;
  commitsNow.clear();
  const auto list = *lastList;
  auto& sw = CoherenceSwitches::shared();

  const auto visible = davoz::CoherencePlan::visibleBottomToTop(list);
  const bool toMac = services_.notificationsToMac && services_.notificationsToMac();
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
    lastCrops.erase(id);
    lastShown.erase(id);
    underlays.erase(id);
    underlayColors.erase(id);
  }
  if (drag.id() && !ids.count(*drag.id())) {
    drag.cancel();
    settleDragRelease(coherenceUptime());
  }
  std::erase_if(popupCards, [&](const auto& e) { return !ids.count(e.first); });

  // Frame synchronisation over the paravirtual display's dirty log, when the machine has one.
  if (!frameSync)
    if (auto pres = presenter())
      frameSync.emplace(pres->dirtyLog(), sw.number("HV_COHERENCE_FRAMESYNC_TIMEOUT"));
  if (frameSync) {
    frameSync->enabled = sw.on("HV_COHERENCE_FRAMESYNC") || sw.trace();
    frameSync->leadingEdge = sw.on("HV_COHERENCE_FRAMESYNC_EDGE");
    frameSync->bounds = davoz::VDisplayPCI::Rect{0, 0, surfaceW, surfaceH};
    frameSync->setGuestScale(list.dpi ? std::optional<double>(double(*list.dpi) / 100) : std::nullopt);
    frameSync->forget(ids);
  }
  const bool syncing = frameSyncActive();

  // Reveal: a window just created hides nothing until its delay has passed.
  const double now = coherenceUptime();
  std::set<int64_t> created;
  for (auto& w : windowsNeedingPanels(mac)) created.insert(w.id);
  reveal.update(ids, created, now);
  const auto pending = reveal.pending(now);
  // A hair after the delay, so the clock's rounding never leaves the window pending at the run.
  if (auto next = reveal.nextCheck(now)) scheduleApply(*next + 1e-4);

  const auto cards = popupCardShapes(mac, list.dpi, now);
  davoz::CoherenceOcclusion::Shapes shapes;
  for (auto& [id, rects] : cards)
    for (auto& r : rects) shapes[id].push_back(CGRect(r.x, r.y, r.width, r.height));
  auto occluders = davoz::CoherenceOcclusion::occluders(visible, shapes, pending);

  // The guest's taskbars cover what needs no repaint.
  std::vector<CoherencePixelRect> screens;
  if (layout)
    for (auto& s : layout->guestScreens(*geometry, true)) screens.push_back(s.frame);
  else
    screens.push_back({0, 0, surfaceW, surfaceH});
  std::optional<std::vector<CoherencePixelRect>> realBars;
  if (!sw.on("HV_COHERENCE_TASKBAR_GUESS") && list.taskbars && !list.taskbars->empty()) realBars = list.taskbars;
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
    if (target.width < 2 || target.height < 2) continue;
    targets[w.id] = target;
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
  if (auto t = trail.id()) {
    std::vector<int64_t> macOrder;
    for (auto& w : mac) macOrder.push_back(w.id);
    auto lower = davoz::CoherenceDragTrail::lower(macOrder, *t);
    runLower_ = std::set<int64_t>(lower.begin(), lower.end());
  }
  // Windows above one another hide what the Mac shows of them, not what the guest reports.
  if (sw.on("HV_COHERENCE_DRAWN_OCCLUDERS")) {
    std::map<int64_t, davoz::VDisplayPCI::Rect> vt, vs;
    for (auto& [id, r] : targets) vt[id] = {int(r.x), int(r.y), int(r.width), int(r.height)};
    for (auto& [id, r] : shownMap) vs[id] = {int(r.x), int(r.y), int(r.width), int(r.height)};
    // The dragged panel is where the prediction puts it, not where the guest has drawn it.
    if (drag.active() && drag.id()) vs.erase(*drag.id());
    else if (auto t = trail.id()) vs.erase(*t);
    occluders = davoz::CoherenceOcclusion::occluders(davoz::CoherenceOcclusion::drawn(visible, vt, vs), shapes, pending);
  }

  bool panelCreated = false;
  for (auto& w : mac) {
    std::optional<CoherencePixelRect> target, shown;
    if (auto t = targets.find(w.id); t != targets.end()) {
      target = t->second;
      shown = shownMap.at(w.id);
    }
    std::optional<std::vector<CoherencePixelRect>> windowCards;
    if (auto c = cards.find(w.id); c != cards.end()) windowCards = c->second;
    applyPanel(w, target, shown, windowCards, occluders, panelCreated, now, syncing);
  }

  // Stacking, reveal and the key panel wait for the frame changes to be committed.
  std::vector<std::function<void()>> deferred;
  std::weak_ptr<CoherenceController> weak = shared_from_this();
  const bool restackCommit = sw.on("HV_COHERENCE_RESTACK_COMMIT");
  const auto newOrder = panelOrder(mac);
  if (panelCreated || newOrder != order) {
    order = newOrder;
    if (restackCommit && !panelCreated) {
      deferred.push_back([weak, newOrder] {
        auto self = weak.lock();
        if (self && self->order == newOrder) self->restack(newOrder);
      });
    } else {
      restack(newOrder);
    }
  }
  if (fadeInPending) {
    fadeInPending = false;
    std::vector<std::shared_ptr<CoherenceWindow>> all;
    for (auto& [id, p] : windows) all.push_back(p);
    fadeIn(all, fadeDuration());
  }
  if (!unrevealed.empty()) {
    std::vector<std::weak_ptr<CoherenceWindow>> panels(unrevealed.begin(), unrevealed.end());
    unrevealed.clear();
    deferred.push_back([panels] {
      for (auto& w : panels)
        if (auto p = w.lock(); p && p->alphaValue() == 0) p->setAlphaValue(1);
    });
  }
  if (list.foreground != lastForeground) {
    lastForeground = list.foreground;
    refreshDockTile();
  }
  if (list.foreground) {
    auto it = windows.find(*list.foreground);
    auto& app = ui::NSApplication::shared();
    if (it != windows.end() && it->second->kind == GuestWindowKind::app && app.isActive() &&
        !it->second->isKeyWindow()) {
      std::weak_ptr<CoherenceWindow> wp = it->second;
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
    ui::CATransaction::setCompletionBlock([deferred] {
      for (auto& d : deferred) d();
    });
    ui::CATransaction::commit();
  }
  refreshCursors();
  scheduleFrameSyncCheck(now);
  refreshUnderlays(now);
  // The guest display has taken the size asked for after a screen change: its windows follow.
  if (pendingRelocate) {
    const auto t = targetResolution();
    if (t && t->width == surfaceW && t->height == surfaceH) {
      const auto ng = *geometry;
      runloop::DispatchQueue::main()->async([weak, ng] {
        if (auto self = weak.lock()) self->relocateWindows(ng);
      });
    }
  }
  if (sw.listReport)
    for (auto& line : dumpState()) say(line);
  applying = false;
}

void CoherenceController::applyPanel(const GuestWindowInfo& w, const std::optional<CoherencePixelRect>& target,
                                     const std::optional<CoherencePixelRect>& shown,
                                     const std::optional<std::vector<CoherencePixelRect>>& cards,
                                     const std::map<int64_t, std::vector<CGRect>>& occluders, bool& created,
                                     double now, bool syncing) {
  const int64_t id = w.id;
  if (!target || !shown) {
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
      if (now - at > 2 || (near && *shown == *target)) {
        hostMoves.erase(m);
      } else {
        place = false;
        crop = {std::min(shown->x, std::max<int64_t>(surfaceW - r.width, 0)),
                std::min(shown->y, std::max<int64_t>(surfaceH - r.height, 0)), std::min(r.width, shown->width),
                std::min(r.height, shown->height)};
      }
    }
  std::shared_ptr<CoherenceWindow> panel;
  if (auto it = windows.find(id); it != windows.end() && it->second->kind == w.kind) {
    panel = it->second;
  } else {
    detachPanel(id);
    auto wc = gwc_.lock();
    panel = CoherenceWindow::make(id, w.kind, shared_from_this(), wc);
    panel->applyStyle(options.windowShadow, options.windowBorder);
    if (fadeInPending) {
      panel->setAlphaValue(0);
    } else if (CoherenceSwitches::shared().on("HV_COHERENCE_REVEAL_COMMIT")) {
      panel->setAlphaValue(0);
      unrevealed.push_back(panel);
    }
    windows[id] = panel;
    if (auto icon = icons.find(id); icon != icons.end()) panel->miniwindowImage = icon->second;
    created = true;
  }
  // The dragged window: the guest's rect reconciled with the prediction, and the panel showing
  // the press's picture where the prediction puts it.
  ui::CALayer::Contents shownContents = contents;
  std::optional<CGRect> unitRect;
  const bool dragged = drag.phase() != davoz::CoherenceDragPredictor::Phase::idle && drag.id() == id;
  if (dragged) dragReconcile(w, *target, *shown, occluders, now, syncing, crop, place, shownContents, unitRect);
  std::optional<std::vector<CGRect>> localCards;
  if (cards) {
    std::vector<davoz::VDisplayPCI::Rect> rects;
    for (auto& c : *cards) rects.push_back({int(c.x), int(c.y), int(c.width), int(c.height)});
    localCards = davoz::CoherencePopupCard::localCards(rects, CGRect(crop.x, crop.y, crop.width, crop.height),
                                                       geometry->scale);
  }
  panel->apply(w, *shown, crop, place, *geometry, shownContents, unitRect, localCards);
  // A list never leaves the dragged panel at the guest's older place.
  if (!place && drag.active() && drag.id() == id)
    placeDraggedPanel(*panel, *geometry, pointerInGuest(*geometry), !dragLink, false);
  lastCrops[id] = crop;
  lastShown[id] = *shown;
  std::vector<CGRect> obstacles;
  if (auto o = occluders.find(id); o != occluders.end()) obstacles = o->second;
  // Underlay: kept while the trail has rects and the crop is the one it copied; the trail is
  // masked out of the live surface only once the underlay has been on screen for a moment.
  if (auto u = underlays.find(id); u != underlays.end()) {
    auto& ul = u->second;
    const davoz::VDisplayPCI::Rect vcrop{int(crop.x), int(crop.y), int(crop.width), int(crop.height)};
    if (!runTrail_.empty() && ul.crop == vcrop) {
      // A hair after the age, so the clock's rounding never leaves the run short of it.
      if (!ul.installedAt) {
        ul.installedAt = now;
        scheduleApply(now + 0.025 + 1e-4);
      } else if (now - *ul.installedAt < 0.025) {
        scheduleApply(*ul.installedAt + 0.025 + 1e-4);
      } else if (!ul.upper || (runLower_ && runLower_->count(id))) {
        obstacles.insert(obstacles.end(), runTrail_.begin(), runTrail_.end());
      }
      const double s = geometry->scale > 0 ? geometry->scale : 1;
      std::vector<CGRect> local;
      for (auto& r : davoz::CoherenceDragTrail::localUnknown(ul.unknown, ul.crop))
        local.push_back(CGRect(r.minX() / s, r.minY() / s, r.width() / s, r.height() / s));
      panel->setUnderlay(ul.contents, local, ul.color, ul.contentsRect);
    } else {
      underlays.erase(u);
      panel->setUnderlay({}, {}, std::nullopt, CGRect(0, 0, 1, 1));
    }
  }
  CGRect maskRect(crop.x, crop.y, crop.width, crop.height);
  if (CoherenceSwitches::shared().on("HV_COHERENCE_DRAG_MASK") && drag.active() && drag.id() == id && dragSnapshot &&
      dragStartShown) {
    maskRect.origin = CGPoint{double(dragStartShown->x), double(dragStartShown->y)};
    if (auto p = drag.prediction())
      maskRect.origin = CGPoint{double(dragStartShown->x + p->x - drag.start().x),
                                double(dragStartShown->y + p->y - drag.start().y)};
  }
  panel->setVisibleRegion(davoz::CoherenceOcclusion::maskRects(maskRect, obstacles, geometry->scale));
}

void CoherenceController::fadeIn(const std::vector<std::shared_ptr<CoherenceWindow>>& panels, double duration) {
  if (duration <= 0) {
    for (auto& p : panels) p->setAlphaValue(1);
    return;
  }
  ui::NSAnimationContext::runAnimationGroup([&panels, duration](ui::NSAnimationContext& ctx) {
    ctx.duration = duration;
    for (auto& p : panels) p->setAlphaValue(1);
  });
}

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
  for (size_t i = 1; i < panels.size(); ++i)
    panels[i]->orderWindow(ui::NSWindowOrderingMode::below, panels[i - 1]->windowNumber());
}

// --- Agent messages ---

void CoherenceController::handleAgentMessage(const AgentMessage& message) {
  using M = AgentMessage;
  if (auto* w = std::get_if<M::Windows>(&message.value)) {
    if (!active) return;
    const auto& list = w->list;
    if (!lastList || lastList->taskbars != list.taskbars || lastList->workAreas != list.workAreas ||
        lastList->dpi != list.dpi) {
      if (lastList || list.taskbars || list.workAreas || list.dpi)
        say("[kesintisiz] konuk görev çubuğu=[" + rectsText(list.taskbars) + "] çalışma alanı=[" +
            rectsText(list.workAreas) + "] dpi=" + (list.dpi ? std::to_string(*list.dpi) : "yok"));
    }
    if ((lastList ? lastList->foreground : std::nullopt) != list.foreground && (lastList || list.foreground))
      coherenceTrace("fg id=" + optText(list.foreground));
    lastList = list;
    if (downHold.holding()) releaseHold(downHold.foreground(list.foreground, coherenceUptime()));
    applyWindowList();
    if (!active || starting) return;
    // The guest's display may differ from the size asked for: the configuration follows it.
    if (agentAtLeast(5) && configSentFor && *configSentFor != std::make_pair(list.screenW, list.screenH))
      sendWorkArea(list.screenW, list.screenH);
    attention.applied(list);
    updateDockBadge();
    updateFullscreen(list);
    return;
  }
  if (auto* icon = std::get_if<M::WindowIcon>(&message.value)) {
    if (!active) return;
    // An icon that does not decode is dropped without a word.
    auto picture = integration::decodeBase64Image(icon->png);
    if (!picture) return;
    auto image = integration::nsImage(*picture);
    icons[icon->id] = image;
    if (auto it = windows.find(icon->id); it != windows.end()) it->second->miniwindowImage = image;
    if (lastForeground == icon->id) refreshDockTile();
    return;
  }
  if (auto* s = std::get_if<M::Status>(&message.value)) {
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
      coherenceTrace(ack->traceText());
      if (downHold.holding()) releaseHold(downHold.ack(ack->id, coherenceUptime()));
      if (active && updateLayout()) {
        requestResolution();
        sendWorkArea(std::nullopt, std::nullopt);
        applyWindowList();
      }
    } else if (s->kind == "coherence") {
      say("[kesintisiz] konuk: " + s->detail);
    }
    return;
  }
  if (auto* ext = std::get_if<M::CohExt>(&message.value)) {
    if (auto* f = std::get_if<davoz::CoherenceExtMessage::Fail>(&ext->message.value)) {
      say("[kesintisiz] konuk hata bildirdi: " + f->code + " " + f->detail);
      const auto failure = davoz::CoherenceFailure::fromGuestCode(f->code).value_or(davoz::CoherenceFailure::displayConfigFailed);
      if (!active) return;
      if (starting) {
        guestFailure = failure;
        if (failure == davoz::CoherenceFailure::noSession || failure == davoz::CoherenceFailure::busy ||
            failure == davoz::CoherenceFailure::lowMemory)
          fail(failure, true);
        return;
      }
      if (auto wc = gwc_.lock(); wc && wc->toast)
        wc->toast->show(failure.title(), "exclamationmark.triangle", {}, 4.0, false);
      return;
    }
    if (auto* f = std::get_if<davoz::CoherenceExtMessage::Flash>(&ext->message.value)) flash(f->id, f->on);
  }
}

void CoherenceController::flash(int64_t id, bool on) {
  if (!active) return;
  auto& app = ui::NSApplication::shared();
  auto key = std::dynamic_pointer_cast<CoherenceWindow>(app.keyWindow());
  std::optional<int64_t> focus;
  if (key) focus = key->guestID;
  say("[kesintisiz] dikkat: pencere " + std::to_string(id) + " " + (on ? "yanıp sönüyor" : "bitti") +
      " (Mac odak=" + (focus ? std::to_string(*focus) : "-") + ")");
  // The user is working in that very window: nothing to draw attention to.
  const bool suppressed = app.isActive() && focus == id;
  if (attention.flash(id, on, suppressed) && options.bounceOnFlash) app.requestUserAttention();
  updateDockBadge();
}

void CoherenceController::updateDockBadge() {
  seamless::setDockBadge(options.bounceOnFlash ? attention.badge() : std::nullopt);
}

// --- Input and focus ---

std::optional<std::pair<int64_t, int64_t>> CoherenceController::pointerPixel() const {
  if (!geometry) return std::nullopt;
  auto v = guestView();
  if (!v || !v->testPointerScreen) return std::nullopt;
  const CGPoint p = *v->testPointerScreen;
  return std::make_pair(int64_t(geometry->scale * (p.x - geometry->visible.minX())),
                        int64_t(geometry->scale * (geometry->visible.maxY() - p.y)));
}

void CoherenceController::windowPressed(CoherenceWindow& panel) {
  if (!active || panel.kind == GuestWindowKind::popup || !lastList) return;
  auto& sw = CoherenceSwitches::shared();
  const bool ackMode = sw.on("HV_COHERENCE_FG_GATE") && guestHasFgAckCapability;
  const bool pointMode = ackMode && sw.on("HV_COHERENCE_FG_POINT") && guestHasFgPointCapability;
  std::optional<std::pair<int64_t, int64_t>> point;
  bool hidden = false;
  if (pointMode) {
    point = pointerPixel();
    if (point)
      hidden = davoz::CoherenceOcclusion::pointHidden(panel.guestID, point->first, point->second,
                                                      davoz::CoherencePlan::visibleBottomToTop(*lastList), {});
  }
  const bool notFront = !lastList->foreground || *lastList->foreground != panel.guestID;
  if (!notFront && !(pointMode && hidden)) return;
  lastForeground = panel.guestID;
  sendFocus(panel.guestID, ackMode, point);
  const double capMs = ackMode ? sw.number("HV_COHERENCE_FG_GATE_CAP_MS") : sw.number("HV_COHERENCE_DOWN_HOLD_MS");
  if (capMs <= 0) return;
  const double now = coherenceUptime();
  deliverAt(downHold.begin(panel.guestID, now, capMs));
  coherenceTrace("hold begin id=" + std::to_string(panel.guestID) + " fg=" + optText(lastList->foreground) +
                 " cap=" + std::to_string(int64_t(capMs)) + (ackMode ? " gate=ack" : "") + (hidden ? " hidden=1" : "") +
                 (point ? " at=" + std::to_string(point->first) + "," + std::to_string(point->second) : ""));
  std::weak_ptr<CoherenceController> weak = shared_from_this();
  holdTimer_ = runloop::DispatchQueue::main()->asyncAfter(capMs / 1000 + 0.001, [weak] {
    if (auto self = weak.lock()) self->holdExpired();
  });
}

void CoherenceController::holdExpired() { releaseHold(downHold.expire(coherenceUptime())); }

void CoherenceController::releaseHold(std::optional<davoz::CoherenceDownHold<HeldMouse>::Released> released) {
  if (!released) return;
  static const char* reasons[] = {"foreground", "ack", "cap", "cancel"};
  char wait[32];
  std::snprintf(wait, sizeof wait, "%.1f", released->waitMs);
  coherenceTrace(std::string("hold release reason=") + reasons[int(released->reason)] + " wait=" + wait +
                 "ms events=" + std::to_string(released->events.size()));
  deliverAt(released->events);
}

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

void CoherenceController::forwardPointerEvent(const ui::NSEvent& event) {
  auto v = guestView();
  const CGPoint point = v && v->testPointerScreen ? *v->testPointerScreen : eventScreenPoint(event);
  if (downHold.holding()) {
    downHold.offer(HeldMouse{event, point, coherenceUptime()});
    return;
  }
  // The guest view maps the pointer from a screen point; a panel's event carries its own window.
  deliverAt({HeldMouse{event, point, coherenceUptime()}});
}

void CoherenceController::deliver(const ui::NSEvent& event) {
  auto v = guestView();
  if (!v) return;
  using T = ui::NSEventType;
  switch (event.type) {
    case T::leftMouseDown:
    case T::rightMouseDown: {
      if (!v->absolutePointer) v->setCaptured(true);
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
  hostMoves[panel.guestID] = {r, coherenceUptime()};
  coherenceTrace("cmd move id=" + std::to_string(panel.guestID) + " rect=" + rectText(r));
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
  auto& sw = CoherenceSwitches::shared();
  const bool ackMode = sw.on("HV_COHERENCE_FG_GATE") && guestHasFgAckCapability;
  const double now = coherenceUptime();
  if (!force && lastFocusSent_ && lastFocusSent_->id == id && (lastFocusSent_->ack || !ackMode) &&
      now - lastFocusSent_->at < 0.5)
    return;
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
  auto cursor = ui::NSCursor::arrowCursor();
  for (auto& [id, p] : windows) {
    if (p->surfaceView->cursor == cursor) continue;
    p->surfaceView->cursor = cursor;
    p->invalidateCursorRectsForView(*p->surfaceView);
  }
}

// --- Window commands ---

void CoherenceController::sendWindowCommand(const davoz::GuestWindowCommand& command) {
  if (!agentAtLeast(4)) return;
  sendToGuest(AgentMessage{AgentMessage::WindowCommand{command}});
}

void CoherenceController::commandActiveWindow(GuestWindowAction action) {
  std::shared_ptr<CoherenceWindow> target = std::dynamic_pointer_cast<CoherenceWindow>(ui::NSApplication::shared().keyWindow());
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

namespace {

// The Finder's order: letters without regard to case, runs of digits by their value.
bool titleBefore(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const unsigned char ca = a[i], cb = b[j];
    if (std::isdigit(ca) && std::isdigit(cb)) {
      size_t ei = i, ej = j;
      while (ei < a.size() && std::isdigit((unsigned char)a[ei])) ++ei;
      while (ej < b.size() && std::isdigit((unsigned char)b[ej])) ++ej;
      // Leading zeros do not make a number larger.
      size_t zi = i, zj = j;
      while (zi + 1 < ei && a[zi] == '0') ++zi;
      while (zj + 1 < ej && b[zj] == '0') ++zj;
      if (ei - zi != ej - zj) return ei - zi < ej - zj;
      const int c = a.compare(zi, ei - zi, b, zj, ej - zj);
      if (c != 0) return c < 0;
      i = ei;
      j = ej;
      continue;
    }
    const int la = std::tolower(ca), lb = std::tolower(cb);
    if (la != lb) return la < lb;
    ++i;
    ++j;
  }
  return a.size() - i < b.size() - j;
}

}  // namespace

std::vector<GuestWindowInfo> CoherenceController::dockWindows() const {
  std::vector<GuestWindowInfo> out;
  if (!active || !lastList) return out;
  for (auto& w : lastList->windows)
    if (w.kind != GuestWindowKind::popup && !w.title.empty()) out.push_back(w);
  std::stable_sort(out.begin(), out.end(),
                   [](const GuestWindowInfo& a, const GuestWindowInfo& b) { return titleBefore(a.title, b.title); });
  return out;
}

void CoherenceController::focusWindow(int64_t id) {
  if (!active) return;
  ui::NSApplication::shared().activate();
  if (lastList)
    for (auto& w : lastList->windows)
      if (w.id == id && w.state == davoz::GuestWindowState::minimized) {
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
  if (auto it = windows.find(id); it != windows.end()) it->second->makeKeyAndOrderFront();
}

void CoherenceController::openNewWindow(int64_t id) {
  if (!active) return;
  ui::NSApplication::shared().activate();
  if (agentAtLeast(5))
    sendToGuest(AgentMessage{AgentMessage::CohExt{davoz::CoherenceExtMessage{davoz::CoherenceExtMessage::NewWindow{id}}}});
}

// --- Dump and test commands ---

std::vector<std::string> CoherenceController::dumpState() const {
  std::vector<std::string> out;
  auto& sw = CoherenceSwitches::shared();
  auto& app = ui::NSApplication::shared();
  auto key = std::dynamic_pointer_cast<CoherenceWindow>(app.keyWindow());
  out.push_back("[coh-test] active=" + boolText(active) + " appActive=" + boolText(app.isActive()) +
                " fg=" + optText(lastList ? lastList->foreground : std::nullopt) +
                " key=" + (key ? std::to_string(key->guestID) : "nil") +
                " fggate=" + boolText(sw.on("HV_COHERENCE_FG_GATE")) + " fgack=" + boolText(guestHasFgAckCapability) +
                " fgpt=" + boolText(sw.on("HV_COHERENCE_FG_POINT")) + "/" + boolText(guestHasFgPointCapability));
  const auto& badge = app.dockTile().badgeLabel;
  std::vector<int64_t> flashing(attention.flashing().begin(), attention.flashing().end());
  out.push_back("[coh-test] dikkat=" + idsText(flashing) + " rozet=" + (badge.empty() ? std::string("nil") : badge) +
                " zıplat=" + boolText(options.bounceOnFlash));
  if (!lastList) return out;
  std::vector<int64_t> guestZ;
  const auto visible = davoz::CoherencePlan::visibleBottomToTop(*lastList);
  for (auto it = visible.rbegin(); it != visible.rend(); ++it)
    if (windows.count(it->id)) guestZ.push_back(it->id);
  std::map<int, int64_t> byNumber;
  for (auto& [id, p] : windows) byNumber.emplace(p->windowNumber(), id);
  std::vector<int64_t> macZ;
  for (int n : ui::NSWindow::windowNumbers())
    if (auto f = byNumber.find(n); f != byNumber.end()) macZ.push_back(f->second);
  out.push_back("[coh-test] guestZ=" + idsText(guestZ) + " macZ=" + idsText(macZ) + " match=" + boolText(guestZ == macZ));
  out.push_back("[coh-test] taskbar=[" + rectsText(lastList->taskbars) + "] work=[" + rectsText(lastList->workAreas) +
                "] dpi=" + optText(lastList->dpi) + " guess=" + boolText(sw.on("HV_COHERENCE_TASKBAR_GUESS")));
  for (int64_t id : guestZ) {
    const auto& p = windows.at(id);
    const GuestWindowInfo* info = nullptr;
    for (auto& w : lastList->windows)
      if (w.id == id) info = &w;
    std::string mask = "nil";
    if (auto& region = p->surfaceView->visibleRegion) {
      mask = "[";
      for (size_t i = 0; i < region->size(); ++i) mask += (i ? ", \"" : "\"") + macRectText((*region)[i]) + "\"";
      mask += "]";
    }
    out.push_back("[coh-test] win id=" + std::to_string(id) + " kind=" + davoz::toString(p->kind) + " title=\"" +
                  (info ? info->title : "") + "\" wid=" + std::to_string(p->windowNumber()) +
                  " guest=" + (info ? rectText(info->x, info->y, info->width, info->height) : "nil") +
                  " mac=" + macRectText(p->frame()) + " mask=" + mask +
                  " layerMask=" + boolText(p->surfaceView->layer() && p->surfaceView->layer()->mask));
  }
  for (auto& w : lastList->windows) {
    if (windows.count(w.id)) continue;
    out.push_back("[coh-test] list id=" + std::to_string(w.id) + " kind=" + davoz::toString(w.kind) +
                  " ntf=" + boolText(w.notification) + " proc=" + w.process.value_or("?") + " title=\"" + w.title +
                  "\" guest=" + rectText(w.x, w.y, w.width, w.height) + " state=" + davoz::toString(w.state));
  }
  return out;
}

void CoherenceController::synthesizeClick(int64_t id, std::optional<std::pair<double, double>> at) {
  auto it = windows.find(id);
  if (it == windows.end()) {
    say("[coh-test] pencere yok: " + std::to_string(id));
    return;
  }
  auto panel = it->second;
  auto sp = screenPoint(*panel, at ? at->first : 0, at ? at->second : 0, !at);
  if (!sp) return;
  say("[coh-test] click id=" + std::to_string(id) + " screen=" + std::to_string(int64_t(sp->x)) + "," +
      std::to_string(int64_t(sp->y)));
  injectTestMouse(*panel, ui::NSEventType::leftMouseDown, *sp);
  std::weak_ptr<CoherenceController> weak = shared_from_this();
  std::weak_ptr<CoherenceWindow> wp = panel;
  const CGPoint p = *sp;
  runloop::DispatchQueue::main()->asyncAfter(0.08, [weak, wp, p] {
    auto self = weak.lock();
    auto panel = wp.lock();
    if (!self || !panel) return;
    self->injectTestMouse(*panel, ui::NSEventType::leftMouseUp, p);
    if (auto v = self->guestView()) v->testPointerScreen.reset();
  });
}

std::optional<CGPoint> CoherenceController::testClickPoint(const CoherenceWindow& panel, double x, double y) const {
  if (!geometry || !lastList) return std::nullopt;
  auto it = std::find_if(lastList->windows.begin(), lastList->windows.end(),
                         [&](const GuestWindowInfo& w) { return w.id == panel.guestID; });
  if (it == lastList->windows.end()) return std::nullopt;
  const auto& g = *geometry;
  const int64_t gx = int64_t(g.scale * (x - g.visible.minX())), gy = int64_t(g.scale * (g.visible.maxY() - y));
  const int64_t unit = std::max<int64_t>(1, std::llround(g.scale));
  const bool dwm = CoherenceSwitches::shared().on("HV_COHERENCE_DWM_CAPTION");
  using Verdict = davoz::CoherenceCaptionGuess::Verdict;
  const GuestWindowInfo& w = *it;
  const std::optional<int64_t> dpi = lastList->dpi;
  auto verdictAt = [&](int64_t px) {
    return davoz::CoherenceCaptionRule::verdict(w, px, gy, dpi, caption, dwm).first;
  };
  auto found = davoz::CoherenceOcclusion::visiblePoint(
      w.id, gx, gy, davoz::CoherencePlan::visibleBottomToTop(*lastList), {}, 4 * unit, 8 * unit, 8 * unit,
      [&](int64_t px) { return verdictAt(px) != Verdict::no; },
      [&](int64_t px) { return verdictAt(px) == Verdict::learned; });
  if (!found) return std::nullopt;
  // Only the column moves: the search keeps to the given row.
  CGPoint p{x, y};
  if (found->first != gx) p.x = double(found->first) / g.scale + g.visible.minX();
  return p;
}

void CoherenceController::synthesizeDrag(int64_t id, double x, double y, double dx, double dy, int steps, double ms,
                                         bool visible) {
  auto it = windows.find(id);
  if (it == windows.end()) {
    say("[coh-test] pencere yok: " + std::to_string(id));
    return;
  }
  auto panel = it->second;
  CGPoint start{panel->frame().minX() + x, panel->frame().maxY() - y};
  if (visible) {
    const std::string head = "[coh-test] drag vis id=" + std::to_string(id);
    if (auto v = testClickPoint(*panel, start.x, start.y); !v) {
      say(head + " görünür nokta yok");
    } else if (v->x != start.x || v->y != start.y) {
      say(head + " " + std::to_string(int64_t(start.x)) + "," + std::to_string(int64_t(start.y)) + " → " +
          std::to_string(int64_t(v->x)) + "," + std::to_string(int64_t(v->y)));
      start = *v;
    }
  }
  say("[coh-test] drag id=" + std::to_string(id) + " from=" + std::to_string(int64_t(start.x)) + "," +
      std::to_string(int64_t(start.y)) + " by=" + std::to_string(int64_t(dx)) + "," + std::to_string(int64_t(dy)) +
      " steps=" + std::to_string(steps));
  injectTestMouse(*panel, ui::NSEventType::leftMouseDown, start);
  std::weak_ptr<CoherenceController> weak = shared_from_this();
  std::weak_ptr<CoherenceWindow> wp = panel;
  for (int i = 1; i <= steps; ++i) {
    const double f = double(i) / steps;
    const CGPoint p{start.x + f * dx, start.y - f * dy};
    const bool last = i == steps;
    runloop::DispatchQueue::main()->asyncAfter(i * ms / 1000, [weak, wp, p, last, id] {
      auto self = weak.lock();
      auto panel = wp.lock();
      if (!self || !panel) return;
      self->injectTestMouse(*panel, ui::NSEventType::leftMouseDragged, p);
      if (!last) return;
      runloop::DispatchQueue::main()->asyncAfter(0.1, [weak, wp, p, id] {
        auto self = weak.lock();
        auto panel = wp.lock();
        if (!self || !panel) return;
        self->injectTestMouse(*panel, ui::NSEventType::leftMouseUp, p);
        if (auto v = self->guestView()) v->testPointerScreen.reset();
        say("[coh-test] drag bitti id=" + std::to_string(id));
      });
    });
  }
}

void CoherenceController::synthesizeMacMove(int64_t id, double dx, double dy, double dw, double dh, int steps,
                                            double ms) {
  auto it = windows.find(id);
  if (it == windows.end()) {
    say("[coh-test] pencere yok: " + std::to_string(id));
    return;
  }
  const CGRect from = it->second->frame();
  say("[coh-test] macmove id=" + std::to_string(id) + " by=" + std::to_string(int64_t(dx)) + "," +
      std::to_string(int64_t(dy)) + " size+=" + std::to_string(int64_t(dw)) + "," + std::to_string(int64_t(dh)) +
      " steps=" + std::to_string(steps));
  std::weak_ptr<CoherenceController> weak = shared_from_this();
  std::weak_ptr<CoherenceWindow> wp = it->second;
  for (int i = 1; i <= steps; ++i) {
    const double f = double(i) / steps;
    // The offsets count down from the top: a positive dy or dh lowers the bottom edge.
    const CGRect frame(from.minX() + dx * f, from.minY() - dy * f - dh * f, from.width() + dw * f,
                       from.height() + dh * f);
    runloop::DispatchQueue::main()->asyncAfter(i * ms / 1000, [weak, wp, frame, i, steps, id] {
      auto self = weak.lock();
      auto panel = wp.lock();
      if (!self || !panel) return;
      panel->setFrame(frame, false);
      coherenceTrace("macmove id=" + std::to_string(id) + " step=" + std::to_string(i));
      if (i == steps) say("[coh-test] macmove bitti id=" + std::to_string(id));
    });
  }
}

void CoherenceController::injectTestMouse(CoherenceWindow& panel, ui::NSEventType type, CGPoint screen) {
  if (auto v = guestView()) v->testPointerScreen = screen;
  coherenceTrace("mouse " + std::to_string(int(type)) + " id=" + std::to_string(panel.guestID) + " " +
                 std::to_string(int64_t(screen.x)) + "," + std::to_string(int64_t(screen.y)));
  ui::NSEvent e;
  e.type = type;
  e.window = std::static_pointer_cast<ui::NSWindow>(panel.shared_from_this());
  e.windowNumber = panel.windowNumber();
  e.locationInWindow = CGPoint{screen.x - panel.frame().minX(), screen.y - panel.frame().minY()};
  e.timestamp = coherenceUptime();
  e.clickCount = 1;
  switch (type) {
    case ui::NSEventType::leftMouseDown: panel.surfaceView->mouseDown(e); break;
    case ui::NSEventType::leftMouseDragged: panel.surfaceView->mouseDragged(e); break;
    case ui::NSEventType::leftMouseUp: panel.surfaceView->mouseUp(e); break;
    default: break;
  }
}

void CoherenceController::applyShadowOption(bool on) {
  options.windowShadow = on;
  for (auto& [id, p] : windows) p->applyStyle(options.windowShadow, options.windowBorder);
  say("[coh-test] gölge=" + boolText(on) + " pencere=" + std::to_string(windows.size()));
}

void CoherenceController::testCommand(const std::vector<std::string>& sub) {
  if (sub.empty()) return;
  const std::string& w = sub[0];
  auto num = [&](size_t i) { return i < sub.size() ? std::strtod(sub[i].c_str(), nullptr) : 0.0; };
  auto known = [&](int64_t id) {
    if (windows.count(id)) return true;
    say("[coh-test] pencere yok: " + std::to_string(id));
    return false;
  };
  if (w == "dump") {
    for (auto& line : dumpState()) say(line);
  } else if (w == "shadow") {
    applyShadowOption(num(1) != 0);
  } else if (w == "focus") {
    const auto id = int64_t(num(1));
    if (!known(id)) return;
    say("[coh-test] focus id=" + std::to_string(id));
    sendFocus(id, true, std::nullopt);
  } else if (w == "max") {
    const auto id = int64_t(num(1));
    if (!known(id)) return;
    say("[coh-test] max id=" + std::to_string(id));
    commandActiveWindow(GuestWindowAction::maximize);
  } else if (w == "click") {
    std::optional<std::pair<double, double>> at;
    if (sub.size() >= 4) at = std::make_pair(num(2), num(3));
    synthesizeClick(int64_t(num(1)), at);
  } else if (w == "drag") {
    synthesizeDrag(int64_t(num(1)), num(2), num(3), num(4), num(5), int(num(6)), num(7),
                   sub.size() >= 9 && sub[8] == "vis");
  } else if (w == "macmove") {
    synthesizeMacMove(int64_t(num(1)), num(2), num(3), num(4), num(5), int(num(6)), num(7));
  } else if (w == "screens" && sub.size() >= 2) {
    // Taken as typed: only the environment's value is lower-cased.
    screensMode = sub[1];
    say("[coh-test] ekranlar: " + sub[1]);
    notify::NotificationCenter::defaultCenter().post(ui::NSApplicationDidChangeScreenParametersNotification,
                                                     &ui::NSApplication::shared());
  } else if (auto line = CoherenceSwitches::shared().command(sub)) {
    say(*line);
  }
}

}  // namespace pivla
