// The seamless-mode controller's screen-wide work: a guest application in full screen hides the
// menu bar and Dock, the Dock tile follows the foreground guest application, the guest gets its
// work area and configuration, and guest windows follow the Mac screens when they change.
#include <cstdio>
#include <iostream>

#include "pivla/seamless/CoherenceController.h"
#include "base/Log.h"
#include "pivla/seamless/CoherenceSwitches.h"
#include "pivla/seamless/CoherenceText.h"
#include "pivla/window/GuestWindowController.h"
#include "platform/ui/Application.h"
#include "platform/ui/Presentation.h"
#include "platform/ui/Window.h"
#include "vmm/display/policies/GuestResolutionPolicy.h"

namespace pivla {

using davoz::AgentMessage;
using davoz::CoherencePixelRect;

namespace {

// Hide the Dock and the menu bar while a guest application fills the screen.
constexpr uint64_t kFullscreenPresentation =
    ui::NSApplicationPresentation::hideDock | ui::NSApplicationPresentation::hideMenuBar;

}  // namespace

// --- Full-screen guest applications ---

void CoherenceController::updateFullscreen(const davoz::GuestWindowList& list) {
  // The rectangles stay empty while there is no layout or no geometry; the tracker is still
  // updated then, only without screens to compare against.
  std::vector<CoherencePixelRect> screens;
  if (screenState.layout && geometry)
    for (size_t i = 0; i < screenState.layout->screens().size(); ++i) screens.push_back(screenState.layout->frameRect(i, *geometry));
  // A false value is handed to the tracker instead of skipping the update, so turning the option
  // off also reaches it and any action it returns is still applied.
  const bool enabled = options.autoFullscreen && agentAtLeast(5);
  if (auto action = screenState.fullscreen.update(list, enabled, coherenceUptime(), screens)) applyFullscreen(*action);
  scheduleFullscreenTick();
}

// Keeps at most one timer: the old one is cancelled first, and a new one starts only while the
// tracker has something pending. With the tracker's settle time of 0.4 the tick comes 0.45 seconds
// after the latest call, just past the settle time, so it finds that time elapsed even if no new
// window list arrives.
void CoherenceController::scheduleFullscreenTick() {
  if (fullscreenTick_) fullscreenTick_->cancel();
  fullscreenTick_.reset();
  if (!screenState.fullscreen.hasPending()) return;
  // The timer holds the controller weakly, so a waiting tick does not keep it alive and does
  // nothing once it is gone.
  std::weak_ptr<CoherenceController> weak = shared_from_this();
  fullscreenTick_ = runloop::DispatchQueue::main()->asyncAfter(screenState.fullscreen.settle + 0.05, [weak] {
    if (auto self = weak.lock()) self->fullscreenTick();
  });
}

// Gives a pending change its chance to settle without a new window list. The spent handle is
// dropped first; an inactive controller stops here and does not arm the next tick.
void CoherenceController::fullscreenTick() {
  fullscreenTick_.reset();
  if (!active) return;
  if (auto action = screenState.fullscreen.tick(coherenceUptime())) applyFullscreen(*action);
  scheduleFullscreenTick();
}

// Carries out what the tracker decided in an update or a tick. Any kind but exit hides the bars,
// and restorePresentation needs the options saved here to undo that.
void CoherenceController::applyFullscreen(const davoz::CoherenceFullscreenTracker::Action& action) {
  using Kind = davoz::CoherenceFullscreenTracker::Action::Kind;
  if (action.kind == Kind::exit) {
    restorePresentation();
    return;
  }
  // Moving from one full-screen application to another keeps the options saved first.
  if (!screenState.savedPresentation) screenState.savedPresentation = ui::presentationOptions();
  // This must follow the save above: read afterwards, the options would already be the hidden
  // ones, and restoring them would leave the menu bar and Dock hidden.
  ui::setPresentationOptions(kFullscreenPresentation);
  auto& app = ui::NSApplication::shared();
  // The panel is brought forward only when this application is already active, so a guest going
  // full screen does not take the keyboard from another Mac application. An id without a panel
  // still hides the bars.
  if (auto it = windows.find(action.id); it != windows.end() && app.isActive() && !it->second->isKeyWindow())
    it->second->makeKeyAndOrderFront();
  base::logInfo(base::LogTag::seamless, "tam ekran Windows uygulaması (" + std::to_string(action.id) + "): menü çubuğu ve Dock gizlendi");
}

// Does nothing unless options are saved, so a repeated call cannot overwrite presentation options
// set since. The value is copied out before the reset, because it lives inside the optional that
// is being emptied.
void CoherenceController::restorePresentation() {
  if (!screenState.savedPresentation) return;
  const uint64_t saved = *screenState.savedPresentation;
  screenState.savedPresentation.reset();
  ui::setPresentationOptions(saved);
  base::logInfo(base::LogTag::seamless, "tam ekran Windows uygulaması bitti: menü çubuğu ve Dock geri geldi");
}

// The tile follows the guest only while the option is on and the controller is active and past
// starting. Otherwise the last line clears it, and only if it shows some window's icon.
void CoherenceController::refreshDockTile() {
  const bool running = options.dockAppIcons && active && !starting;
  if (running) {
    // With no foreground window known, the tile is left as it is rather than cleared.
    if (!lastForeground) return;
    auto panel = windows.find(*lastForeground);
    auto icon = icons.find(*lastForeground);
    // A popup in front, no panel or no icon yet: the tile keeps what it shows.
    if (panel == windows.end() || panel->second->kind != davoz::GuestWindowKind::app || icon == icons.end()) return;
    dockTile.show(int(*lastForeground), icon->second);
    return;
  }
  if (dockTile.shownID()) dockTile.show(std::nullopt, nullptr);
}

// --- Work area and configuration ---

std::optional<ui::NSScreen> CoherenceController::controllerScreen() const {
  // The screen showing the guest window's controller wins; without that window, or while it is on
  // no screen, the main screen stands in. The result can still be none, which the callers check.
  if (auto wc = gwc_.lock(); wc && wc->win)
    if (auto s = wc->win->screen()) return s;
  return ui::NSScreen::mainScreen();
}

// The guest display size to ask for, with its scale. A layout over several screens decides first;
// if it yields no target, the size comes from the controller's screen alone.
std::optional<davoz::CoherenceDisplayLayout::Target> CoherenceController::targetResolution() const {
  if (!active) return std::nullopt;
  const auto screen = controllerScreen();
  if (!screen) return std::nullopt;
  if (screenState.layout && screenState.layout->isMulti())
    if (auto t = screenState.layout->target(davoz::CoherenceDisplayLimits::vdisplay)) return t;
  // Agents from protocol 5 get the work-area insets, so their display can cover the whole
  // screen; older ones get a display the size of the visible frame.
  const CGRect area = agentAtLeast(5) ? screen->frame : screen->visibleFrame;
  const double scale = guestScaleOf(screen->backingScaleFactor);
  const auto size = davoz::AutoResolution::target(area.size, scale, true);
  if (!size) return std::nullopt;
  return davoz::CoherenceDisplayLayout::Target{size->width, size->height, scale};
}

// Follows the same choice of scale as targetResolution, so size and DPI agree: the layout's target
// scale when there are several screens, else that of the controller's screen. The quality preset
// gives no DPI at all.
std::optional<int64_t> CoherenceController::targetDpi() const {
  const auto screen = controllerScreen();
  if (!screen) return std::nullopt;
  double scale = guestScaleOf(screen->backingScaleFactor);
  if (screenState.layout && screenState.layout->isMulti())
    if (auto t = screenState.layout->target(davoz::CoherenceDisplayLimits::vdisplay)) scale = t->scale;
  if (displayQuality() == davoz::DisplayQuality::quality) return std::nullopt;
  return davoz::DisplayQuality::dpiPercent(scale);
}

// Sends the guest its insets, screens, appearance and taskbar settings in one message. A size left
// out is taken from targetResolution, each dimension on its own; even when both are given, nothing
// is sent without a screen and a target.
void CoherenceController::sendWorkArea(std::optional<int64_t> guestW, std::optional<int64_t> guestH) {
  if (!active || !agentAtLeast(5)) return;
  const auto screen = controllerScreen();
  const auto target = targetResolution();
  if (!screen || !target) return;
  const int64_t w = guestW.value_or(target->width), h = guestH.value_or(target->height);
  davoz::CoherenceGuestConfig config;
  config.insets = davoz::CoherenceWorkArea::insets(screen->frame, screen->visibleFrame, w, h, options.reserveMacBars);
  // With several screens the insets of the one screen are replaced by the layout's, worked out
  // from a geometry for the same w and h. The screen list is filled only here, so an empty list
  // means a single screen.
  if (screenState.layout && screenState.layout->isMulti()) {
    const auto g = screenState.layout->geometry(w, h);
    config.insets = screenState.layout->workInsets(g, options.reserveMacBars);
    config.screens = screenState.layout->guestScreens(g, options.reserveMacBars);
  }
  // With the switch off, the dark value stays unset instead of false, and the log shows it as "-".
  if (switches.on(CoherenceSwitch::appearance)) {
    config.dark = ui::effectiveAppearanceIsDark();
    // The observer is registered on the first send that needs it and kept, since this function
    // runs again on each appearance change and would otherwise add one more observer every time.
    if (!appearanceObs_) {
      std::weak_ptr<CoherenceController> weak = shared_from_this();
      appearanceObs_ = notify::NotificationCenter::defaultCenter().addObserver(
          ui::NSApplicationDidChangeEffectiveAppearanceNotification, nullptr, nullptr,
          [weak](const notify::Notification&) {
            // The change may be posted off the main thread: the controller is touched only there.
            runloop::DispatchQueue::main()->async([weak] {
              if (auto self = weak.lock()) self->appearanceChanged();
            });
          });
    }
  }
  config.showTaskbar = options.showTaskbar;
  config.detectFullscreen = options.autoFullscreen;
  bool sent = false;
  if (agentAtLeast(5))
    sent = sendToGuest(AgentMessage{AgentMessage::CohExt{davoz::CoherenceExtMessage{davoz::CoherenceExtMessage::Config{config}}}});
  // Remembers the size after the defaults are filled in, so it matches the numbers the insets were
  // computed for.
  screenState.configSentFor = std::make_pair(w, h);
  const auto& in = config.insets;
  std::string line = "çalışma alanı payı l" + std::to_string(in.left) + " t" + std::to_string(in.top) +
                     " r" + std::to_string(in.right) + " b" + std::to_string(in.bottom) + " (" + std::to_string(w) +
                     "x" + std::to_string(h) + ") görev çubuğu=" + (config.showTaskbar ? "true" : "false") +
                     " koyu=" + (config.dark ? (*config.dark ? "true" : "false") : "-") +
                     " ekran=" + std::to_string(std::max<size_t>(1, config.screens.size())) +
                     " ajan=" + (sent ? "true" : "false");
  if (!config.screens.empty()) {
    line += " scr=";
    for (size_t i = 0; i < config.screens.size(); ++i)
      line += (i ? " | " : "") + rectText(config.screens[i].frame) + "/" + rectText(config.screens[i].work);
  }
  base::logInfo(base::LogTag::seamless, line);
}

// No size is passed on, so the current target is worked out afresh; sendWorkArea drops the call if
// the controller has become inactive.
void CoherenceController::appearanceChanged() { sendWorkArea(std::nullopt, std::nullopt); }

// --- Screen changes and relocation ---

std::optional<davoz::CoherenceDisplayLayout> CoherenceController::singleScreenLayout(const ui::NSScreen& screen,
                                                                                     std::optional<CGRect> frame) const {
  // The frame comes from the first source present: the caller's rectangle, then the current
  // geometry's visible area, then the screen. The last choice has to match targetResolution: the
  // full frame from protocol 5, the visible frame before.
  CGRect f;
  if (frame)
    f = *frame;
  else if (geometry)
    f = geometry->visible;
  else
    f = agentAtLeast(5) ? screen.frame : screen.visibleFrame;
  const double backing = screen.backingScaleFactor;
  const double scale = guestScaleOf(backing);
  // The work area is cut to the chosen frame so it cannot reach outside it. If the frame is the
  // visible frame itself, the two are equal.
  return davoz::CoherenceDisplayLayout::make(
      {davoz::CoherenceScreen(screen.displayID, f, screen.visibleFrame.intersection(f), scale)});
}

// Moves the guest windows from the recorded old layout to the new one, by mapping each old
// rectangle through both layouts and geometries.
void CoherenceController::relocateWindows(const davoz::CoherenceGeometry& newGeometry) {
  // While a list is being applied the record is left in place, so a later call can still use it.
  if (!screenState.pendingRelocate || applying) return;
  // The record is copied and cleared before the remaining checks, so one screen change moves the
  // windows at most once, even if a check below returns early.
  const PendingRelocate record = *screenState.pendingRelocate;
  screenState.pendingRelocate.reset();
  // One screen before and after: Windows keeps its windows where they are.
  if (!record.layout.isMulti() && !(screenState.layout && screenState.layout->isMulti())) return;
  // Going from several screens to none laid out still needs a destination, so a one-screen layout
  // is built over the new geometry's visible area.
  std::optional<davoz::CoherenceDisplayLayout> next = screenState.layout;
  if (!next) {
    auto screen = controllerScreen();
    if (!screen) return;
    next = singleScreenLayout(*screen, newGeometry.visible);
    if (!next) return;
  }
  int moved = 0;
  for (auto& w : record.list.windows) {
    // Minimized windows and popups are not moved.
    if (w.state == davoz::GuestWindowState::minimized || w.kind == davoz::GuestWindowKind::popup) continue;
    const CoherencePixelRect old{w.x, w.y, w.width, w.height};
    const auto r = davoz::CoherenceDisplayLayout::relocate(old, record.layout, record.geometry, *next, newGeometry);
    // A window whose rectangle maps to itself gets no command, neither the move nor the maximize
    // after it.
    if (r == old) continue;
    davoz::GuestWindowCommand move;
    move.id = w.id;
    move.action = davoz::GuestWindowAction::move;
    move.x = r.x;
    move.y = r.y;
    move.width = r.width;
    move.height = r.height;
    sendWindowCommand(move);
    // Windows maximizes the window again on its new screen.
    if (w.state == davoz::GuestWindowState::maximized) {
      // The maximize has to follow the move: it is the move that puts the window on the new
      // screen.
      davoz::GuestWindowCommand max;
      max.id = w.id;
      max.action = davoz::GuestWindowAction::maximize;
      sendWindowCommand(max);
    }
    ++moved;
  }
  if (moved > 0) base::logInfo(base::LogTag::seamless, "ekran değişimi: " + std::to_string(moved) + " pencere yeniden yerleştirildi");
}

}  // namespace pivla
