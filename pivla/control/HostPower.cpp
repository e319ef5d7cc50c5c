/*
 * Translates host events into actions on the guest. Login-manager sleep and wake events are
 * re-posted on the workspace centre and come back through the observers that install registers,
 * while lock events go straight to setScreenLocked. Power changes, game mode and the first call
 * from install all meet in applyBatterySaver, which reads the power state afresh, sets the vCPU
 * throttle and the frame interval, and publishes the result. Callbacks hold the object weakly
 * through self_, and sleepPause_ remembers whether the current pause was made for sleep.
 */
#include "pivla/control/HostPower.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/Environment.h"
#include "base/Log.h"
#include "core/runner-control/GuestIPC.h"
#include "pivla/control/GuestPause.h"
#include "pivla/log/RunnerLog.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/runloop/DispatchQueue.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/runner/PausePolicies.h"

namespace pivla {

namespace {

// Gives the power source for the log: "adaptör" on mains, "pil %40" on battery at 40 percent, and
// plain "pil" when the charge is unknown.
std::string powerText(const davoz::HostPowerState& p) {
  if (!p.onBattery) return "adaptör";
  if (!p.batteryPercent) return "pil";
  return "pil %" + std::to_string(*p.batteryPercent);
}

}  // namespace

HostPower::HostPower(Environment env) : env_(std::move(env)), self_(std::make_shared<HostPower*>(this)) {}

HostPower::~HostPower() {
  // Each token goes back to the centre that issued it, which is why the three lists are kept
  // apart.
  for (auto t : localObservers_) notify::NotificationCenter::defaultCenter().removeObserver(t);
  for (auto t : workspaceObservers_) notify::NotificationCenter::workspaceCenter().removeObserver(t);
  if (env_.center) {
    for (auto t : distributedObservers_) env_.center->removeObserver(t);
  }
}

// Dereferenced without a check, so the environment must name a GuestPause that outlives this
// object.
GuestPause& HostPower::pause() const { return *env_.pause; }

void HostPower::install(std::shared_ptr<davoz::HVMachine> machine, const HostPowerSettings& settings) {
  if (installed_) return;
  installed_ = true;
  // Held weakly: the power observers must not keep a stopped machine alive, and applyBatterySaver
  // skips the throttle once it is gone.
  machine_ = machine;
  // Must precede the monitor and the first reading below, since both take their path from
  // env_.sysRoot.
  if (settings.sysRoot) env_.sysRoot = *settings.sysRoot;
  policy_ = settings.batterySaver;
  std::weak_ptr<HostPower*> weak = self_;
  auto main = runloop::DispatchQueue::main();
  auto& workspace = notify::NotificationCenter::workspaceCenter();

  if (settings.pauseOnSleep) {
    workspaceObservers_.push_back(workspace.addObserver(willSleepName, nullptr, main, [weak](const notify::Notification&) {
      if (auto s = weak.lock()) (*s)->hostWillSleep();
    }));
    workspaceObservers_.push_back(workspace.addObserver(didWakeName, nullptr, main, [weak](const notify::Notification&) {
      if (auto s = weak.lock()) (*s)->hostDidWake();
    }));
    // Delivered on the posting thread (setPaused runs on the main queue), so that the pause this
    // class makes itself is still marked as its own when the notice arrives.
    localObservers_.push_back(notify::NotificationCenter::defaultCenter().addObserver(
        GuestPause::changedLocal, nullptr, nullptr, [weak](const notify::Notification&) {
          // Anyone else pausing or resuming while the host sleeps or wakes takes the pause over.
          if (auto s = weak.lock(); s && !(*s)->sleepTransition_) (*s)->sleepPause_.externalChange();
        }));
  }

  if (env_.connectLogin) {
    login_ = power::LoginEvents::connect(std::nullopt, main, [weak](power::HostEvent e) {
      if (auto s = weak.lock()) (*s)->handleLoginEvent(e);
    });
  }

  if (policy_.mode != davoz::BatterySaverMode::off) {
    power::PowerChangeMonitor::Handlers handlers;
    handlers.powerSourcesChanged = [weak] {
      if (auto s = weak.lock()) (*s)->applyBatterySaver();
    };
    // Both kinds of change run the same handler, because applyBatterySaver reads the whole power
    // state again and needs no hint of what changed.
    handlers.lowPowerModeChanged = handlers.powerSourcesChanged;
    monitor_ = std::make_unique<power::PowerChangeMonitor>(main, handlers, env_.sysRoot);
  }
  // Answered whatever the mode: with the saver off the application would otherwise keep the
  // mode it guessed from the configuration, which the run's environment may have overridden.
  if (env_.center) {
    const pid_t pid = env_.pid;
    distributedObservers_.push_back(env_.center->addObserver(
        davoz::BatterySaverStatus::queryName, std::nullopt, main,
        [weak, pid](const notify::DistributedNotification& note) {
          // The application asks every runner at once (no object); only this user's processes.
          if (!kelto::GuestIPC::Runner::acceptsQuery(note, pid)) return;
          if (auto s = weak.lock()) {
            (*s)->publishBatterySaverStatus(davoz::HostPowerState::current((*s)->env_.sysRoot), true);
          }
        }));
  }
  // The first evaluation does not wait for a power change; a run started on battery is limited
  // from the outset if the policy says so.
  if (policy_.mode != davoz::BatterySaverMode::off) applyBatterySaver();
}

void HostPower::handleLoginEvent(power::HostEvent event) {
  auto& workspace = notify::NotificationCenter::workspaceCenter();
  switch (event) {
    // Posting instead of calling hostWillSleep directly lets other observers of the workspace
    // centre hear it too, and leaves the guest alone when pauseOnSleep registered no observer.
    case power::HostEvent::willSleep: workspace.post(willSleepName); break;
    case power::HostEvent::didWake: workspace.post(didWakeName); break;
    case power::HostEvent::screenLocked: setScreenLocked(true); break;
    case power::HostEvent::screenUnlocked: setScreenLocked(false); break;
  }
}

void HostPower::hostWillSleep() {
  GuestPause& p = pause();
  // A guest already paused, absent or shutting down is reported as not running, so the policy can
  // tell it from one that this sleep has to pause.
  const bool vmRunning = !p.isPaused() && (p.hasMachine() || p.demoMode()) && !p.isShuttingDown();
  if (sleepPause_.willSleep(vmRunning) != davoz::PauseAction::pause) return;
  // setPaused posts changedLocal before it returns, and the flag makes the observer from install
  // ignore that notice. Without it the pause would count as someone else's and the wake would not
  // undo it.
  sleepTransition_ = true;
  p.setPaused(true, GuestPause::Reason::auto_);
  sleepTransition_ = false;
  if (p.isPaused()) {
    base::logInfo(base::LogTag::pause, "Mac uykuya geçiyor: VM duraklatıldı");
  } else {
    sleepPause_.externalChange();  // the pause was refused: nothing of ours to undo on wake
  }
}

void HostPower::hostDidWake() {
  if (sleepPause_.didWake() != davoz::PauseAction::resume) return;
  GuestPause& p = pause();
  // The policy's answer is checked against the actual state: a guest that already runs, or one
  // whose pause carries the user's or an external reason, is left as it is.
  if (!p.isPaused() || p.reason() != GuestPause::Reason::auto_) return;
  sleepTransition_ = true;
  p.setPaused(false, GuestPause::Reason::auto_);
  sleepTransition_ = false;
  base::logInfo(base::LogTag::pause, "Mac uyandı: VM sürdürüldü");
}

void HostPower::setScreenLocked(bool locked) {
  if (locked == screenLocked_) return;
  screenLocked_ = locked;
  notify::NotificationCenter::defaultCenter().post(screenLockChangedName);
}

void HostPower::setGameModeOverride(bool on) {
  gameOverride_ = on;
  applyBatterySaver();
}

void HostPower::applyBatterySaver() {
  const davoz::HostPowerState power = davoz::HostPowerState::current(env_.sysRoot);
  const bool active = policy_.isActive(power);
  // Game mode wins over the policy: with the saver active and the override on, effective is false,
  // the throttle is given nullopt and the frame interval becomes 0.
  const bool effective = active && !gameOverride_;
  if (auto m = machine_.lock()) {
    m->cpuThrottle().set(gameOverride_ ? std::nullopt : policy_.cpuFraction(power));
  }
  frameInterval_ = gameOverride_ ? 0 : policy_.minPresentInterval(power);
  publishBatterySaverStatus(power, false);
  // The optional starts empty and so differs from both true and false: the first evaluation is
  // logged, later ones only when the state flips.
  if (lastLoggedSaverState_ != effective) {
    lastLoggedSaverState_ = effective;
    if (effective) {
      base::logInfo(base::LogTag::battery, "tasarruf etkin (" + policy_.reason(power).value_or("her zaman") + "): vCPU ≤%" +
              std::to_string(policy_.vcpuDutyPercent) + ", ekran ≤" + std::to_string(policy_.displayFPS) +
              " kare/sn");
    } else {
      base::logInfo(base::LogTag::battery, "tasarruf kapalı (" + davoz::toString(policy_.mode) + ", " + powerText(power) +
              (policy_.batteryThreshold ? ", eşik %" + std::to_string(*policy_.batteryThreshold) : std::string()) +
              ")");
    }
  }
}

void HostPower::publishBatterySaverStatus(const davoz::HostPowerState& power, bool force) {
  const auto status = davoz::BatterySaverStatus::make(policy_, power, gameOverride_);
  // Power polling can report changes that leave the status as it was; those are not sent again
  // unless a query forces it.
  if (!force && lastPublished_ == status) return;
  lastPublished_ = status;
  if (env_.center) {
    env_.center->post(davoz::BatterySaverStatus::changedName, std::to_string(env_.pid),
                      status.notificationUserInfo());
  }
}

// The machine is kept alive by the queued block, but power is captured by reference and must still
// exist when the block runs.
void scheduleHostPowerObservers(HostPower& power, std::shared_ptr<davoz::HVMachine> machine,
                                HostPowerSettings settings) {
  runloop::DispatchQueue::main()->async([&power, machine, settings] { power.install(machine, settings); });
}

}  // namespace pivla
