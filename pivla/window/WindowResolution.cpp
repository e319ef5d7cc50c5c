/*
 * Chooses the display mode the guest is asked for and brings window frames back after full screen
 * and suspend. Triggers go through scheduleAutoResolution, which respects the resume hold and
 * waits a moment; performAutoResolution then works out the size and passes it to the agent and the
 * display devices. The resume hold keeps a resumed guest's size until a person changes something,
 * `restored` is the suspended window's state, and what willEnterFullScreen captures in fsRestore
 * becomes the plan in fsExitHold on the way out. fsTransition is set by the "will" calls and
 * cleared by the "did" calls, so each must be followed by its partner.
 */
#include "pivla/window/WindowResolution.h"

#include <cmath>
#include <cstdio>

#include "base/Log.h"
#include "pivla/window/DisplaySettings.h"
#include "pivla/window/GuestWindowController.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Window.h"
#include "pivla/RunnerState.h"
#include "pivla/log/RunnerLog.h"
#include "vmm/display/vdisplay/VDisplayPCI.h"
#include "vmm/display/virtiogpu/VirtioGPU.h"

namespace pivla {

namespace {

using Mode = davoz::SuspendDisplayState::Mode;
using ViewMode = GuestPrefs::ViewMode;

// For log lines: fractions are cut off, not rounded, so 1279.9 shows as 1279.
std::string size(double w, double h) {
  return std::to_string(static_cast<long long>(w)) + "x" + std::to_string(static_cast<long long>(h));
}

// A scale as the log shows it: "1.0", "1.5", "2.0".
std::string scaleText(double v) {
  char buf[32];
  if (std::isfinite(v) && v == std::floor(v)) {
    std::snprintf(buf, sizeof buf, "%.1f", v);
  } else {
    std::snprintf(buf, sizeof buf, "%g", v);
  }
  return buf;
}

std::string modeName(ViewMode m) { return GuestPrefs::toString(m); }

// The way back from stateMode. A value outside the enum gives none here, while stateMode falls
// back to fit.
std::optional<ViewMode> viewMode(Mode m) {
  switch (m) {
    case Mode::actual:
      return ViewMode::actual;
    case Mode::fit:
      return ViewMode::fit;
    case Mode::full:
      return ViewMode::full;
  }
  return std::nullopt;
}

}  // namespace

WindowResolution::WindowResolution(GuestWindowController& controller, bool autoResolution, bool resuming,
                                   std::optional<davoz::SuspendDisplayState> restoredState)
    : resumeHold(resuming), restored(std::move(restoredState)), c_(controller), autoResolution_(autoResolution) {}

// The delayed request captures a bare `this`, so it must be cancelled before the object goes.
WindowResolution::~WindowResolution() { cancelWork(); }


std::string WindowResolution::toString(Trigger t) {
  switch (t) {
    case Trigger::userResize:
      return "userResize";
    case Trigger::userFullScreen:
      return "userFullScreen";
    case Trigger::restoredFullScreen:
      return "restoredFullScreen";
    case Trigger::userDisplaySetting:
      return "userDisplaySetting";
    case Trigger::agentLogon:
      return "agentLogon";
  }
  return "?";
}

Mode WindowResolution::stateMode(ViewMode m) {
  switch (m) {
    case ViewMode::actual:
      return Mode::actual;
    case ViewMode::fit:
      return Mode::fit;
    case ViewMode::full:
      return Mode::full;
  }
  return Mode::fit;
}

bool WindowResolution::coherenceActive() const {
  return c_.hooks().coherenceActive();
}

// A scale that is not positive counts as 1, so that sizes worked out from it do not become zero or
// negative.
double WindowResolution::backing() const {
  const double b = c_.win->backingScaleFactor();
  return b > 0 ? b : 1;
}

// Limits are given when the board has a vdisplay device; none means that no limit is handed to the
// policy.
std::optional<davoz::GuestResolutionPolicy::ModeLimits> WindowResolution::limits() const {
  if (auto board = boardOf(c_.hooks()); board && board->vdisplay()) {
    return davoz::GuestResolutionPolicy::ModeLimits::vdisplay();
  }
  return std::nullopt;
}

double WindowResolution::bannerReserve() const { return std::max(0.0, c_.content->bannerReserve()); }

// Counts the present banner strip as already part of the window's height. It belongs after a frame
// that includes the strip has been set or accepted.
void WindowResolution::noteWindowSized() { c_.bannerGrowth.grown = bannerReserve(); }

void WindowResolution::endResumeHold() { resumeHold.active = false; }

void WindowResolution::cancelWork() {
  if (work_) work_->cancel();
  work_.reset();
}

// Works from the guest view's bounds, not the window's, so the strip and bars around the view do
// not count. The policy may find no mode, and callers have to handle none.
std::optional<davoz::GuestResolutionPolicy::Choice> WindowResolution::targetMode() const {
  auto& settings = c_.displaySettings();
  const CGRect bounds = c_.view->bounds();
  return davoz::GuestResolutionPolicy::target(stateMode(c_.mode), CGSize{bounds.width(), bounds.height()}, backing(),
                                              settings.quality(), settings.fullScreenScale(), limits());
}

// The scale without a target size, for when the size comes from an override or no target was
// found.
double WindowResolution::modeScale() const {
  auto& settings = c_.displaySettings();
  return davoz::GuestResolutionPolicy::scale(stateMode(c_.mode), settings.quality(), backing(),
                                             settings.fullScreenScale());
}

void WindowResolution::scheduleAutoResolution(Trigger trigger, std::optional<Size> override) {
  if (trigger == Trigger::userResize || trigger == Trigger::userFullScreen || trigger == Trigger::userDisplaySetting) {
    const bool was = resumeHold.active;
    resumeHold.allows(trigger);
    if (was) base::logInfo(base::LogTag::autoResize, "devam beklemesi bitti (" + toString(trigger) + ")");
  } else if (resumeHold.active) {
    base::logInfo(base::LogTag::autoResize, "beklemede (devam; " + toString(trigger) + "): konuk " + size(c_.view->guestW, c_.view->guestH) +
            " korunuyor");
    return;
  }
  // Checked after the hold, so that a person's trigger ends the hold even when automatic
  // resolution is off.
  if (!autoResolution_) return;
  cancelWork();
  // The last trigger's override counts, also when it is none: it replaces that of the request just
  // cancelled.
  autoResOverride = override;
  // Several triggers in quick succession (a live resize, a transition) make one request.
  work_ = runloop::DispatchQueue::main()->asyncAfter(0.3, [this] {
    // Cleared before the work, so that a request scheduled in its course keeps its handle and can
    // still be cancelled.
    work_.reset();
    performAutoResolution();
  });
}

// Sends at once, without the delay and without looking at autoResolution_; callers decide whether
// a request is due. The override is taken and cleared first, so it serves one request even when a
// return below sends nothing.
void WindowResolution::performAutoResolution() {
  const auto override = autoResOverride;
  autoResOverride.reset();
  int w, h;
  double scale;
  if (!override) {
    auto choice = targetMode();
    if (!choice) return;
    w = choice->width;
    h = choice->height;
    scale = choice->scale;
    if (choice->fallback()) {
      base::logInfo(base::LogTag::autoResize, size(choice->ideal.width, choice->ideal.height) +
              " konukta sunulmuyor (vdisplay kip sınırı) → en büyük sunulan " + size(w, h));
    }
  } else {
    w = override->width;
    h = override->height;
    // An override fixes the size; the scale, and with it the DPI, still follows the present mode
    // and settings.
    scale = modeScale();
  }
  // Stops repeated triggers from asking for the size the guest already has.
  if (w == c_.view->guestW && h == c_.view->guestH) return;
  auto& settings = c_.displaySettings();
  const auto dpi = davoz::FullScreenScale::agentDpi(c_.mode == ViewMode::full, settings.fullScreenScale(),
                                                   settings.quality(), scale, backing());
  auto& hooks = c_.hooks();
  const bool sent = hooks.agent && hooks.agent->requestDisplay(w, h, dpi);
  // The devices get the preferred size whether or not the agent took the request, so the wish is
  // also known to them when no agent answers.
  if (const auto board = boardOf(hooks)) {
    if (auto gpu = board->gpu()) gpu->setPreferredSize(w, h);
    if (auto vd = board->vdisplay()) vd->setPreferredSize(w, h, davoz::DisplayQuality::dpiPercent(scale));
  }
  base::logInfo(base::LogTag::autoResize, size(w, h) + " mod=" + modeName(c_.mode) + " ölçek=" + scaleText(scale) +
          " dpi=" + (dpi ? std::to_string(*dpi) : std::string("-")) + " ajan=" + (sent ? "true" : "false") +
          (override ? " kaynak=tam-ekran-öncesi" : ""));
}

// In coherence the seamless part takes the change and the window's own holds stay as they are.
// Otherwise a person's choice outranks everything remembered: the holds, the delayed request and
// its override are dropped first, so that no older size is sent now or later. The request goes out
// even with automatic resolution off.
void WindowResolution::displaySettingsChanged() {
  if (coherenceActive()) {
    if (auto seamless = c_.hooks().seamless) seamless->displaySettingsChanged();
    return;
  }
  endResumeHold();
  restored.reset();
  fsExitHold.reset();
  cancelWork();
  autoResOverride.reset();
  performAutoResolution();
}

// The new scale takes effect at once in a settled full screen. In a window, during a transition or
// in coherence just a log line is written; later targets read the new scale from the settings.
void WindowResolution::fullScreenScaleChanged() {
  if (c_.mode == ViewMode::full && c_.isFullScreen() && !fsTransition && !coherenceActive()) {
    endResumeHold();
    restored.reset();
    cancelWork();
    autoResOverride.reset();
    auto target = targetMode();
    // performAutoResolution would stop at the same comparison silently; it is made here so that
    // the log tells why no request went out.
    if (target && target->width == c_.view->guestW && target->height == c_.view->guestH) {
      base::logInfo(base::LogTag::autoResize, "tam ekran ölçeği: konuk zaten " + size(target->width, target->height) + ", istek yok");
    } else {
      performAutoResolution();
    }
    return;
  }
  base::logInfo(base::LogTag::autoResize, "tam ekran ölçeği sonraki tam ekranda geçerli (mod=" + modeName(c_.mode) + ")");
}

// MARK: full screen

void WindowResolution::willEnterFullScreen() {
  // The mode to go back to on exit: the present one, or the last window mode when the mode is
  // already full. None when neither is known.
  std::optional<Mode> windowMode;
  if (c_.mode != ViewMode::full) {
    windowMode = stateMode(c_.mode);
  } else if (c_.lastWindowMode) {
    windowMode = stateMode(*c_.lastWindowMode);
  }
  // Captured before the transition changes the frame or the guest's size. A hold left from the
  // last exit is passed in, so it must be cleared after this call, not before.
  fsRestore = davoz::FullScreenRestore::capture(c_.win->frame(), windowMode, c_.view->guestW, c_.view->guestH,
                                                backing(), bannerReserve(), fsExitHold);
  fsExitHold.reset();
  fsTransition = true;
  c_.updateStatusBar(true);
}

// A full screen that comes back with a resume is scheduled as restored, which leaves the hold in
// force and the guest's size alone. One a person asked for drops the suspended state and, through
// its trigger, ends the hold.
void WindowResolution::didEnterFullScreen() {
  fsTransition = false;
  if (c_.mode != ViewMode::full) {
    c_.mode = ViewMode::full;
    GuestPrefs::setViewMode(ViewMode::full, c_.settingsKey());
  }
  if (restoringFullScreen) {
    restoringFullScreen = false;
    scheduleAutoResolution(Trigger::restoredFullScreen);
  } else {
    restored.reset();
    scheduleAutoResolution(Trigger::userFullScreen);
  }
}

// Takes back what willEnterFullScreen set up; a capture left behind would belong to a full screen
// that did not happen.
void WindowResolution::didFailToEnterFullScreen() {
  restoringFullScreen = false;
  fsRestore.reset();
  fsTransition = false;
  c_.updateStatusBar(false);
}

void WindowResolution::willExitFullScreen() { fsTransition = true; }

// The window is still in full screen, so fsRestore stays for the next exit.
void WindowResolution::didFailToExitFullScreen() { fsTransition = false; }

// With a plan the old frame comes back and, where needed, the guest is asked for its old size.
// Without a capture or a plan the view mode is applied to the window and the guest is asked for
// nothing.
void WindowResolution::didExitFullScreen() {
  auto restore = std::move(fsRestore);
  fsRestore.reset();
  fsTransition = false;
  // A mode that is still full gives way to the captured one, or to fit when there is no capture or
  // it says full too. Any other mode was chosen in the meantime and is kept.
  if (c_.mode == ViewMode::full) {
    c_.mode = ViewMode::fit;
    if (restore) {
      if (auto m = viewMode(restore->mode); m && *m != ViewMode::full) c_.mode = *m;
    }
  }
  c_.updateStatusBar(false);
  // Laid out first, because the strip's height goes into the plan below.
  c_.content->layoutViews();
  const int gw = c_.view->guestW, gh = c_.view->guestH;
  std::optional<davoz::FullScreenRestore::Pending> plan;
  if (restore) {
    auto screen = c_.win->screen();
    // A window on no screen falls back to the main screen; with no screen at all the plan gets no
    // visible area.
    if (!screen) screen = ui::NSScreen::mainScreen();
    std::optional<CGRect> visible;
    if (screen) visible = screen->visibleFrame;
    plan = restore->exitPlan(stateMode(c_.mode), gw, gh, backing(), bannerReserve(), visible, autoResolution_);
  }
  if (plan) {
    GuestPrefs::setViewMode(c_.mode, c_.settingsKey());
    restored.reset();
    // Set before the next call, which takes the frame from it.
    fsExitHold = plan;
    restoreAfterFullScreen();
    const CGRect bounds = c_.view->bounds();
    base::logInfo(base::LogTag::fullScreen, "çıkış: mod=" + modeName(c_.mode) + " pencere geri " +
            size(plan->frame.width(), plan->frame.height()) + " görünüm " + size(bounds.width(), bounds.height()) +
            " konuk " + size(gw, gh) + " → " + size(plan->guestWidth, plan->guestHeight));
    // With nothing to ask, both holds end here. Otherwise, say a guest of 1280x800 that full
    // screen had made 2560x1440, 1280x800 goes out as an override, and the hold stays until the
    // guest's answer settles it.
    if (!plan->requestsGuest()) {
      endResumeHold();
      fsExitHold.reset();
    } else {
      scheduleAutoResolution(Trigger::userFullScreen, Size(plan->guestWidth, plan->guestHeight));
    }
    return;
  }
  c_.applyViewMode(true);
  endResumeHold();
  const CGRect frame = c_.win->frame();
  base::logInfo(base::LogTag::fullScreen, "çıkış: mod=" + modeName(c_.mode) + " pencere " + size(frame.width(), frame.height()) +
          " konuk " + size(gw, gh) + " (kayıt yok/mod değişti; istek yok)");
}

// True while the hold decides the window's frame. False without a hold, in full screen, or when
// the guest's present size releases it. It can be called again for each new guest size until the
// hold is gone.
bool WindowResolution::restoreAfterFullScreen() {
  if (!fsExitHold || c_.mode == ViewMode::full || c_.isFullScreen()) return false;
  using Decision = davoz::FullScreenRestore::Pending::Decision;
  const Decision decision = fsExitHold->decide(c_.view->guestW, c_.view->guestH);
  if (decision == Decision::release) {
    fsExitHold.reset();
    return false;
  }
  if (c_.win->frame() != fsExitHold->frame) c_.win->setFrame(fsExitHold->frame, true);
  noteWindowSized();
  // The guest is back at its old size: the hold is done. Still at the full-screen size: the
  // hold waits for the guest's answer.
  if (decision == Decision::done) fsExitHold.reset();
  return true;
}

// Puts the suspended frame back while the guest still has the size it had then; with another size
// the frame would no longer fit the picture. The state is kept afterwards, so a later call can set
// the frame again until something clears `restored`.
bool WindowResolution::restoreSuspendedWindow() {
  if (!restored || restored->mode == Mode::full || c_.isFullScreen()) return false;
  if (restored->guestWidth != c_.view->guestW || restored->guestHeight != c_.view->guestH) return false;
  std::vector<CGRect> visibles;
  for (auto& s : ui::NSScreen::screens()) visibles.push_back(s.visibleFrame);
  auto best = davoz::SuspendDisplayState::bestScreen(restored->frame, visibles);
  if (!best) return false;
  // The screens may differ from those at suspend, so the saved frame is fitted to the best one
  // there is now. The log line says when this changed it.
  const CGRect frame = davoz::SuspendDisplayState::clampedFrame(restored->frame, *best, CGSize{320, 240});
  // Already in place counts as restored, with no second resize or log line.
  if (c_.win->frame() == frame) return true;
  c_.win->setFrame(frame, true);
  base::logInfo(base::LogTag::suspend, "pencere geri yüklendi: " + std::to_string(static_cast<long long>(frame.minX())) + "," +
          std::to_string(static_cast<long long>(frame.minY())) + " " + size(frame.width(), frame.height()) +
          " mod=" + davoz::toString(restored->mode) + " konuk=" + size(restored->guestWidth, restored->guestHeight) +
          (frame != restored->frame ? " (ekrana kısıldı)" : ""));
  return true;
}

void WindowResolution::forgetRestores() {
  restored.reset();
  fsExitHold.reset();
}

// Has to come before didEnterFullScreen, which reads the flag. A request counts as a restore while
// the resume hold is active, unless the caller resets it.
void WindowResolution::noteFullScreenRequest(bool resetRestore) {
  restoringFullScreen = !resetRestore && resumeHold.active;
}

void WindowResolution::backingChanged(const notify::UserInfo& info) {
  // The held frame and guest size were planned for the old scale.
  fsExitHold.reset();
  if (c_.mode == ViewMode::actual) c_.applyViewMode(false);
  std::optional<double> old;
  // The old factor may come as a floating-point or an integer value; missing or of another type,
  // it stays none and the log shows a question mark.
  if (auto it = info.find(ui::NSBackingPropertyOldScaleFactorKey); it != info.end()) {
    if (auto* d = std::get_if<double>(&it->second)) old = *d;
    if (auto* i = std::get_if<int64_t>(&it->second)) old = double(*i);
  }
  const double now = backing();
  auto& settings = c_.displaySettings();
  const CGRect bounds = c_.view->bounds();
  const bool full = c_.mode == ViewMode::full && c_.isFullScreen();
  const auto decision = davoz::FullScreenBackingChange::decide(
      full, fsTransition, coherenceActive(), autoResolution_, old, now, CGSize{bounds.width(), bounds.height()},
      settings.quality(), settings.fullScreenScale(), limits(), c_.view->guestW, c_.view->guestH);
  const std::string head = "tam ekran backing " + (old ? scaleText(*old) : std::string("?")) + "→" + scaleText(now);
  using Kind = davoz::FullScreenBackingChange::Decision::Kind;
  switch (decision.kind) {
    case Kind::ignore:
      if (c_.mode == ViewMode::full) {
        base::logInfo(base::LogTag::autoResize, head + ": istek yok (" + decision.reason + ")");
      }
      break;
    case Kind::alreadyThere:
      base::logInfo(base::LogTag::autoResize,
                    head + ": konuk zaten " + size(decision.choice->width, decision.choice->height) + ", istek yok");
      break;
    case Kind::request:
      base::logInfo(base::LogTag::autoResize,
                    head + ": yeni ekran → " + size(decision.choice->width, decision.choice->height) + " isteniyor");
      restored.reset();
      // Sent as a display setting, so it ends the resume hold: on a new scale even a guest just
      // resumed is asked for a new size.
      scheduleAutoResolution(Trigger::userDisplaySetting);
      break;
  }
}

void WindowResolution::liveResizeEnded() {
  // A size change that belongs to full screen is not a person's resize; taken as one, it would
  // clear the exit hold and schedule a request for a passing size.
  if (fsTransition || c_.isFullScreen()) {
    base::logInfo(base::LogTag::autoResize, "tam ekran geçişinde boyut bitişi yok sayıldı");
    return;
  }
  restored.reset();
  fsExitHold.reset();
  noteWindowSized();
  scheduleAutoResolution(Trigger::userResize);
}

// MARK: providers

std::optional<WindowResolution::Size> WindowResolution::desiredMode() const {
  // The sources in order: the coherence target, the seamless boot resolution, the view's own
  // target. One that has no size passes the question to the next; with automatic resolution off
  // there is no wish at all.
  if (!autoResolution_) return std::nullopt;
  auto& h = c_.hooks();
  if (coherenceActive()) {
    if (auto s = h.seamless->targetSize()) return Size(s->first, s->second);
  }
  if (h.seamlessStart) {
    if (auto s = h.seamlessStart->bootResolution()) return Size(s->first, s->second);
  }
  if (auto t = targetMode()) return Size(t->width, t->height);
  return std::nullopt;
}

// Looks at the sources in desiredMode's order, but in coherence the seamless answer stands even
// when it is none. A boot resolution is not sized by the view, so its DPI comes from the quality's
// scale alone, and the "quality" setting gives none.
std::optional<int64_t> WindowResolution::desiredDpi() const {
  auto& h = c_.hooks();
  if (coherenceActive()) return h.seamless->targetDpi();
  auto& settings = c_.displaySettings();
  const bool bootResolution = h.seamlessStart && h.seamlessStart->bootResolution().has_value();
  if (!bootResolution) {
    auto t = targetMode();
    const double scale = t ? t->scale : modeScale();
    auto dpi = davoz::FullScreenScale::agentDpi(c_.mode == ViewMode::full, settings.fullScreenScale(),
                                               settings.quality(), scale, backing());
    if (!dpi) return std::nullopt;
    return *dpi;
  }
  if (settings.quality() == davoz::DisplayQuality::quality) return std::nullopt;
  return davoz::DisplayQuality::dpiPercent(settings.quality().guestScale(backing()));
}

// None while the window is hidden or in coherence, when its frame does not show the guest's
// picture as a window. Real full screen outranks the stored mode, which may lag behind it during a
// transition.
std::optional<davoz::SuspendDisplayState> WindowResolution::suspendDisplayState() const {
  if (!c_.win->isVisible() || coherenceActive()) return std::nullopt;
  const Mode mode = c_.isFullScreen() ? Mode::full : stateMode(c_.mode);
  return davoz::SuspendDisplayState(c_.win->frame(), mode, c_.view->guestW, c_.view->guestH, backing(),
                                    davoz::SuspendDisplayState::currentVersion);
}

}  // namespace pivla
