/*
 * Decides when the introduction panel opens and carries out what its closing asks for.
 * Notifications and a repeating timer both lead to evaluate(), which gathers the present
 * conditions, hands them with the uptime to the scheduler and shows the panel when the scheduler
 * says so. Menu and demonstration calls reach the same showPanel() but first tell the scheduler
 * that the display was manual. The display history lives in user defaults and is written back
 * after an automatic showing is granted and again when a panel closes.
 */
#include "pivla/seamless/start/CoherenceIntroController.h"

#include <cstdio>

#include "base/Log.h"
#include "platform/runloop/Loop.h"
#include "platform/ui/Appearance.h"
#include "platform/ui/Application.h"
#include "platform/ui/Presentation.h"
#include "platform/ui/Screen.h"

namespace pivla::seamless {

namespace {

// The introduction's desktop: the runner's reduce-motion setting and the application's
// effective appearance.
class IntroDesktop : public CoherenceIntroPanel::Desktop {
 public:
  explicit IntroDesktop(std::shared_ptr<StartSystem> system) : system_(std::move(system)) {}
  bool reduceMotion() const override { return system_->reduceMotion(); }
  // Worked out on each call and not cached, so asking again after a theme change gives the new
  // appearance.
  graphics::Appearance appearance() const override {
    return ui::effectiveAppearanceIsDark() ? graphics::Appearance::darkAqua : graphics::Appearance::aqua;
  }

 private:
  std::shared_ptr<StartSystem> system_;
};

}  // namespace

namespace {

// The loop's clock divided down to seconds: a reading of 2,500,000,000 gives 2.5.
double introUptime() { return double(runloop::Loop::current()->now()) / 1e9; }

std::shared_ptr<UserDefaults> introDefaults() {
  if (auto suite = UserDefaults::suite(davoz::CoherenceIntro::suite)) return suite;
  return UserDefaults::standard();
}

}  // namespace

// Observers are attached here and not in the constructor because the weak pointer they capture
// needs an owning shared_ptr first. The direct evaluate() covers seamless mode being active
// already, when no notification would follow.
std::shared_ptr<CoherenceIntroController> CoherenceIntroController::make(std::shared_ptr<SeamlessStartHost> host,
                                                                         const WindowSettings& settings) {
  auto c = std::shared_ptr<CoherenceIntroController>(new CoherenceIntroController(std::move(host), settings));
  if (c->autoEnabled_) {
    std::weak_ptr<CoherenceIntroController> weak = c;
    auto& center = notify::NotificationCenter::defaultCenter();
    auto main = runloop::DispatchQueue::main();
    for (const char* name : {kCoherenceChanged, ui::NSApplicationDidBecomeActiveNotification,
                             ui::NSApplicationDidResignActiveNotification})
      c->observers_.push_back(center.addObserver(name, nullptr, main, [weak](const notify::Notification&) {
        if (auto self = weak.lock()) self->evaluate();
      }));
    c->evaluate();
  }
  return c;
}

// The scheduler starts from an empty history and is replaced in the body by one holding the stored
// history and the configured settle time. A demo setting that is present but empty does not switch
// the automatic display off.
CoherenceIntroController::CoherenceIntroController(std::shared_ptr<SeamlessStartHost> host,
                                                   const WindowSettings& settings)
    : host_(std::move(host)),
      defaults_(introDefaults()),
      scheduler_(davoz::CoherenceIntro::Stored(), davoz::CoherenceIntro::defaultSettle) {
  const auto& demo = settings.demo;
  autoEnabled_ = settings.seamless.intro && !(demo && !demo->empty());
  scheduler_ = davoz::CoherenceIntroScheduler(davoz::CoherenceIntro::Stored::load(*defaults_),
                                              settings.seamless.introSettle);
}

CoherenceIntroController::~CoherenceIntroController() {
  for (auto t : observers_) notify::NotificationCenter::defaultCenter().removeObserver(t);
  if (timer_) timer_->invalidate();
}

bool CoherenceIntroController::active() const { return host_->controller->active(); }

// An open panel counts as busy, as do a modal window and a sheet on any ordered window. Seamless
// mode that is still starting is not yet established.
davoz::CoherenceIntroScheduler::Conditions CoherenceIntroController::conditions() const {
  davoz::CoherenceIntroScheduler::Conditions c;
  c.established = active() && !host_->controller->starting();
  auto& app = ui::NSApplication::shared();
  c.appActive = app.isActive();
  bool fullScreenWindow = false, sheet = false;
  for (auto& w : ui::NSWindow::orderedWindows()) {
    if (w->styleMask() & ui::NSWindowStyle::fullScreen) fullScreenWindow = true;
    if (w->attachedSheet()) sheet = true;
  }
  // A window in full screen is how this desktop shows the full-screen presentation; a hidden
  // menu bar means the screen is taken over as well.
  c.fullscreen = fullScreenWindow ||
                 host_->controller->holdsSavedPresentation() ||
                 (ui::presentationOptions() & ui::NSApplicationPresentation::hideMenuBar) != 0;
  c.busy = app.hasModalWindow() || sheet || panel_ != nullptr;
  return c;
}

// Safe to call repeatedly: an existing timer is kept, so calls do not stack timers.
void CoherenceIntroController::evaluate() {
  bool on = active();
  // Only a panel that opened by itself goes away with seamless mode; one opened from the menu
  // stays.
  if (!on && panel_ && panelIsAuto_) panel_->finish(false);
  if (on && !host_->controller->starting()) {
    auto now = davoz::CoherenceIntro::Stored::load(*defaults_);
    // The keys were erased from outside: eligible again in this run.
    if (!(now == scheduler_.stored()) && !now.dismissed && now.shownCount == 0) scheduler_.reset(now);
  }
  // The updated history is saved before the panel appears, so this showing is recorded even if the
  // panel is never closed normally.
  if (scheduler_.update(conditions(), introUptime())) {
    scheduler_.stored().save(*defaults_);
    base::logInfo(base::LogTag::seamless, base::format("tanıtım gösteriliyor (%lld. kez)",
                 static_cast<long long>(scheduler_.stored().shownCount)));
    showPanel(true, 0, false);
  }
  const auto& stored = scheduler_.stored();
  // Polling ends once no automatic showing can follow: a stored count of 2 still allows the timer,
  // 3 stops it.
  if (scheduler_.shownThisSession() || stored.dismissed || stored.shownCount > 2 || !active() || !autoEnabled_) {
    if (timer_) timer_->invalidate();
    timer_.reset();
  } else if (!timer_) {
    std::weak_ptr<CoherenceIntroController> weak = weak_from_this();
    // The settle time can run out without any notification arriving, so the conditions are checked
    // again every half second.
    timer_ = runloop::Timer::make(0.5, true, [weak](runloop::Timer&) {
      if (auto self = weak.lock()) self->evaluate();
    });
    runloop::RunLoop::main().add(timer_, runloop::RunLoopMode::common);
  }
}

void CoherenceIntroController::showPanel(bool automatic, int64_t startIndex, bool forceWindowMode) {
  bool windowMode = forceWindowMode || active();
  auto panel = CoherenceIntroPanel::make(windowMode, scheduler_.stored().dismissed, startIndex,
                                         std::make_shared<IntroDesktop>(host_->system));
  panel->menuTarget = host_->window->menuTarget();
  std::weak_ptr<CoherenceIntroController> weak = weak_from_this();
  // The controller owns the panel, so a strong capture here would form a cycle.
  panel->onClose = [weak](davoz::CoherenceIntro::Close reason, bool dontShowAgain) {
    if (auto self = weak.lock()) self->panelClosed(reason, dontShowAgain);
  };
  // Set before present(), so that an evaluate() arriving during presentation already finds the
  // panel and reports busy.
  panel_ = panel;
  panelIsAuto_ = automatic;
  // The screen of the key window comes first, then that of the VM window, then the main screen.
  std::optional<ui::NSScreen> screen;
  if (auto key = ui::NSApplication::shared().keyWindow()) screen = key->screen();
  if (!screen)
    if (auto w = host_->window->vmWindow()) screen = w->screen();
  if (!screen) screen = ui::NSScreen::mainScreen();
  panel->present(screen);
}

void CoherenceIntroController::showIntro(int64_t startIndex) {
  scheduler_.shownManually();
  if (!panel_) {
    showPanel(false, startIndex, false);
    return;
  }
  // The index is compared after go(), so asking for the page already shown does not draw it again.
  // The panel keeps its automatic mark, and if it opened by itself it still closes when seamless
  // mode ends.
  int64_t before = panel_->pager.index();
  panel_->pager.go(startIndex);
  if (panel_->pager.index() != before) panel_->showPage(true);
  panel_->makeKeyAndOrderFront();
}

void CoherenceIntroController::showDemoIntro(int64_t startIndex) {
  scheduler_.shownManually();
  showPanel(false, startIndex, true);
  if (panel_) base::logLine(base::format("cohintro window=%d", panel_->windowNumber()));
}

// The panel is released and the history saved before stop(), so anything that reacts to the mode
// ending sees no open panel. The active() check matters for demonstrations, which offer the
// window-mode button even outside seamless mode; there it just closes the panel.
void CoherenceIntroController::panelClosed(davoz::CoherenceIntro::Close reason, bool dontShowAgain) {
  panel_.reset();
  panelIsAuto_ = false;
  scheduler_.closed(dontShowAgain);
  scheduler_.stored().save(*defaults_);
  if (reason == davoz::CoherenceIntro::Close::windowMode && active())
    host_->controller->stop(ExitReason::user, true);
}

}  // namespace pivla::seamless
