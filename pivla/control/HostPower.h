#pragma once
// What the running VM does when the host changes: it pauses while the host sleeps and resumes on
// wake, notes the screen lock (auto-pause treats it as a hidden window), and under the battery
// saver limits the vCPUs' share of CPU time and the display's frame rate, publishing its state
// to the control centre.
//
// Host sleep, wake and screen lock come from the login manager (platform/power LoginEvents,
// system bus); sleep and wake are re-posted on the workspace centre as
// "NSWorkspaceWillSleepNotification" and "NSWorkspaceDidWakeNotification" for every observer of
// the runner. Power sources are read from the power-supply tree under the runner's
// KELTO_SYSFS_ROOT (default "/sys") and polled for changes.
//
// Threads: everything runs on the main queue; scheduleHostPowerObservers may be called anywhere.
#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pivla/log/RunnerNotifications.h"
#include "pivla/settings/HostPowerSettings.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/power/LoginEvents.h"
#include "platform/power/PowerChangeMonitor.h"
#include "vmm/runner/BatterySaver.h"
#include "vmm/runner/PausePolicies.h"

namespace davoz {
class HVMachine;
}

namespace pivla {

class GuestPause;

class HostPower {
 public:
  static constexpr const char* willSleepName = "NSWorkspaceWillSleepNotification";
  static constexpr const char* didWakeName = "NSWorkspaceDidWakeNotification";
  static constexpr const char* screenLockChangedName = RunnerNotifications::screenLockChanged;

  struct Environment {
    GuestPause* pause = nullptr;
    notify::DistributedNotificationCenter* center = nullptr;
    pid_t pid = 0;
    std::string sysRoot = "/sys";
    // Connects to the login manager; null where there is none.
    bool connectLogin = true;
  };

  explicit HostPower(Environment env);
  ~HostPower();
  HostPower(const HostPower&) = delete;
  HostPower& operator=(const HostPower&) = delete;

  // Main thread; installs everything once.
  void install(std::shared_ptr<davoz::HVMachine> machine, const HostPowerSettings& settings);

  void hostWillSleep();
  void hostDidWake();
  void setScreenLocked(bool locked);
  void applyBatterySaver();
  void publishBatterySaverStatus(const davoz::HostPowerState& power, bool force);
  // Game mode switches the battery saver off while it is on.
  void setGameModeOverride(bool on);

  bool screenLocked() const { return screenLocked_; }
  // Minimum seconds between presented frames (0: no limit); read by the display presentation.
  double frameInterval() const { return frameInterval_; }
  bool sleepPauseOwned() const { return sleepPause_.pausedForSleep; }
  const davoz::BatterySaverPolicy& policy() const { return policy_; }

 private:
  void handleLoginEvent(power::HostEvent event);
  GuestPause& pause() const;

  Environment env_;
  bool installed_ = false;
  std::weak_ptr<davoz::HVMachine> machine_;
  davoz::BatterySaverPolicy policy_;
  davoz::SleepPausePolicy sleepPause_;
  bool sleepTransition_ = false;
  bool screenLocked_ = false;
  double frameInterval_ = 0;
  std::optional<bool> lastLoggedSaverState_;
  std::optional<davoz::BatterySaverStatus> lastPublished_;
  bool gameOverride_ = false;
  std::vector<uint64_t> localObservers_;
  std::vector<uint64_t> workspaceObservers_;
  std::vector<uint64_t> distributedObservers_;
  std::unique_ptr<power::LoginEvents> login_;
  std::unique_ptr<power::PowerChangeMonitor> monitor_;
  std::shared_ptr<HostPower*> self_;
};

// Queues power.install on the main queue.
void scheduleHostPowerObservers(HostPower& power, std::shared_ptr<davoz::HVMachine> machine,
                                HostPowerSettings settings);

}  // namespace pivla
