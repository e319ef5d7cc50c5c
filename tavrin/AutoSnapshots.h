#pragma once
// What the application does by itself after launch: start the VMs that ask for autostart, one
// after the other, and take automatic crash-consistent snapshots of VMs that run under it once
// their interval has passed. Both report only through "kelto: " log lines.
//
// Main thread only.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/library/VMBundle.h"
#include "core/runner-control/VMRunner.h"
#include "platform/runloop/Timer.h"

namespace tavrin {

class ControlCenter;

bool autostartSuppressed(const std::map<std::string, std::string>& environment);
std::vector<std::pair<kelto::VMBundle, kelto::VMRunner::State>> autostartCandidates(
    const std::vector<std::pair<kelto::VMBundle, kelto::VMRunner::State>>& entries);
// Schedules the i-th candidate's start 1 s + 2 s × i from now; returns at once.
void autostartVMs(const std::shared_ptr<ControlCenter>& control, const std::map<std::string, std::string>& environment);
void autostartVM(const std::string& url, ControlCenter& control);

class AutoSnapshotScheduler : public std::enable_shared_from_this<AutoSnapshotScheduler> {
 public:
  using Time = std::chrono::system_clock::time_point;
  static constexpr double failurePause = 3600;

  explicit AutoSnapshotScheduler(std::weak_ptr<ControlCenter> control) : control_(std::move(control)) {}
  ~AutoSnapshotScheduler();
  // A repeating timer in the common modes (it fires while a menu is open), tolerance 10 s.
  void start(double interval);
  void tick();

  const std::map<std::string, std::pair<int32_t, Time>>& runningSince() const { return runningSince_; }
  const std::map<std::string, Time>& lastFailure() const { return lastFailure_; }

 private:
  std::weak_ptr<ControlCenter> control_;
  std::shared_ptr<runloop::Timer> timer_;
  std::map<std::string, std::pair<int32_t, Time>> runningSince_;
  std::map<std::string, Time> lastFailure_;
};

}  // namespace tavrin
