/*
 * Watches for the VM window going out of sight and drives the pause policy from what it sees.
 * Notifications about the window, the application, seamless mode and the screen lock lead to
 * evaluate(), which reads the state afresh. While hidden, a repeating timer calls tick(), which
 * asks the policy whether to pause; once visible, evaluate() undoes a pause of its own making and
 * drops the timer. Pause changes made elsewhere reach the policy through guestPauseChanged(). The
 * callbacks hold a weak reference to self_, so one that runs after destruction does nothing.
 */
#include "pivla/control/AutoPauseController.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "pivla/log/RunnerNotifications.h"
#include "base/Log.h"
#include "pivla/control/GuestPause.h"
#include "pivla/control/HostPower.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/runloop/Loop.h"

namespace pivla {

long long autoPauseSecondsText(double delay) {
  // The negated test also catches NaN, and 9.2e18 lies just under 2^63 (about 9.223e18), so huge
  // delays and infinity never reach the cast. A delay of 90.7 gives 90.
  if (!(delay < 9.2e18)) return std::numeric_limits<long long>::max();
  return static_cast<long long>(delay);
}

std::unique_ptr<AutoPauseController> AutoPauseController::make(const std::optional<std::string>& env,
                                                               std::unique_ptr<const Window> window,
                                                               std::unique_ptr<const Surroundings> surroundings,
                                                               GuestPause& pause) {
  auto policy = davoz::AutoPausePolicy::fromEnvironment(env);
  if (!policy) return nullptr;
  return std::unique_ptr<AutoPauseController>(
      new AutoPauseController(*policy, std::move(window), std::move(surroundings), pause));
}

AutoPauseController::AutoPauseController(davoz::AutoPausePolicy policy, std::unique_ptr<const Window> window,
                                         std::unique_ptr<const Surroundings> surroundings, GuestPause& pause)
    : policy_(policy),
      window_(std::move(window)),
      surroundings_(std::move(surroundings)),
      pause_(pause),
      self_(std::make_shared<AutoPauseController*>(this)) {
  const void* identity = window_->identity();
  auto& center = notify::NotificationCenter::defaultCenter();
  std::weak_ptr<AutoPauseController*> weak = self_;
  auto main = runloop::DispatchQueue::main();
  // Window events are registered with the identity read above as their object, the others with
  // none.
  const std::pair<const char*, const void*> watched[] = {
      {"NSWindowDidMiniaturizeNotification", identity},
      {"NSWindowDidDeminiaturizeNotification", identity},
      {"NSApplicationDidHideNotification", nullptr},
      {"NSApplicationDidUnhideNotification", nullptr},
      {"NSWindowDidChangeOcclusionStateNotification", identity},
      {RunnerNotifications::coherenceChanged, nullptr},
      {HostPower::screenLockChangedName, nullptr},
  };
  for (const auto& [name, object] : watched) {
    observers_.push_back(center.addObserver(name, object, main, [weak](const notify::Notification&) {
      if (auto s = weak.lock()) (*s)->evaluate();
    }));
  }
  // On the posting thread (the main queue): the reason read is the one of this change.
  observers_.push_back(center.addObserver(GuestPause::changedLocal, nullptr, nullptr, [weak](const notify::Notification&) {
    if (auto s = weak.lock()) (*s)->guestPauseChanged();
  }));
  base::logInfo(base::LogTag::autoPause, base::format("açık: %lld sn", autoPauseSecondsText(policy_.delay)));
}

AutoPauseController::~AutoPauseController() {
  for (auto t : observers_) notify::NotificationCenter::defaultCenter().removeObserver(t);
  if (timer_) timer_->invalidate();
}

// Nanoseconds to seconds. evaluate() and tick() both take their time here, so the policy compares
// readings of one clock.
double AutoPauseController::now() const { return double(runloop::Loop::current()->now()) / 1e9; }

bool AutoPauseController::isHidden() const {
  // The order decides: a missing window or a locked screen hides the VM in either mode, and
  // seamless mode returns before the window's own state is looked at.
  if (!window_->exists()) return true;
  if (surroundings_->screenLocked()) return true;
  if (surroundings_->seamlessActive()) return surroundings_->applicationHidden();
  // A window covered by other windows still counts as visible.
  return window_->miniaturized() || surroundings_->applicationHidden() || !window_->visible();
}

void AutoPauseController::evaluate() {
  const double t = now();
  if (!isHidden()) {
    // Read before the policy hears of the change, since that call may alter the flag.
    const bool wasAutoPaused = policy_.autoPaused;
    policy_.visibilityChanged(true, t);
    // A pause whose reason is no longer auto_ belongs to someone else and stays in force.
    if (wasAutoPaused && pause_.isPaused() && pause_.reason() == GuestPause::Reason::auto_) {
      pause_.setPaused(false, GuestPause::Reason::auto_);
      if (onAutoResumed) onAutoResumed();
    }
    if (timer_) timer_->invalidate();
    timer_.reset();
    return;
  }
  policy_.visibilityChanged(false, t);
  // Repeated hidden notifications keep the running timer, so they cannot push the next check back.
  if (!timer_) {
    std::weak_ptr<AutoPauseController*> weak = self_;
    timer_ = runloop::Timer::make(checkInterval, true, [weak](runloop::Timer&) {
      if (auto s = weak.lock()) (*s)->tick();
    });
    runloop::RunLoop::main().add(timer_, runloop::RunLoopMode::common);
  }
}

void AutoPauseController::tick() {
  // In game mode the policy is not asked at all, but the timer keeps running and checks again five
  // seconds later.
  if (surroundings_->gameModeActive()) return;
  const bool canPause = !pause_.isPaused() && !pause_.isShuttingDown() && (pause_.hasMachine() || pause_.demoMode());
  if (policy_.tick(now(), canPause) == davoz::PauseAction::pause) {
    // A refused pause must not leave the flag set, or evaluate() would take a later pause for its
    // own.
    if (!pause_.setPaused(true, GuestPause::Reason::auto_)) policy_.autoPaused = false;
  }
}

void AutoPauseController::guestPauseChanged() {
  // This controller's own pauses and resumes also arrive here and are told apart by their reason.
  if (pause_.reason() != GuestPause::Reason::auto_) policy_.manualChange();
}

}  // namespace pivla
