#pragma once
// Pre-update snapshots: when the guest announces an operating-system update (or the user asks
// through the runner), decide whether to take a snapshot, take it crash-consistently with the
// suffix "-guncelleme", prune older ones and answer the runner. Requests are accepted only from
// the runner itself: the sender's uid must be ours and its pid, as the bus vouches for it, the
// runner's.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/library/AutoSnapshot.h"
#include "core/library/RunnerProcessState.h"
#include "platform/notify/DistributedNotificationCenter.h"

namespace kelto {

namespace GuestIPC {
inline constexpr const char* updatePending = "com.kelto.guestUpdatePending";
inline constexpr const char* updateGuardResult = "com.kelto.updateGuardResult";
}  // namespace GuestIPC

struct UpdateGuardDecision {
  bool take = false;
  std::string reason;  // of a skip

  static UpdateGuardDecision taking() { return {true, ""}; }
  static UpdateGuardDecision skip(std::string reason) { return {false, std::move(reason)}; }
  bool operator==(const UpdateGuardDecision&) const = default;
};

namespace UpdateGuardPolicy {

inline constexpr double cooldown = 21600;
inline constexpr double manualDebounce = 60;

UpdateGuardDecision decide(bool enabled, bool disposable, bool running, const std::string& phase,
                           std::optional<SnapshotTime> lastTaken, SnapshotTime now);
// The pre-update snapshots past the newest max(keep, 1), greatest name first.
std::vector<VMSnapshot> toPrune(const std::vector<VMSnapshot>& snapshots, int64_t keep);
std::string displayName(const std::string& phaseTitle);

}  // namespace UpdateGuardPolicy

// What the responder needs of a VM's runner at the moment of a request.
struct UpdateGuardRunner {
  VMBundle bundle;
  RunnerProcessState state = RunnerProcessState::stopped;
  std::optional<int32_t> pid;  // the runner process
  bool pausedSoftly = false;   // paused inside the guest, the process still runs
  bool disposable = false;     // a try-out session is active
  bool clonesSupported = true; // the VM's file system makes file clones
};

AutomaticSnapshotResult takeUpdateGuardSnapshot(const VMBundle& bundle, std::optional<int32_t> runningPid,
                                                int64_t keep, const std::string& phaseTitle,
                                                const std::string& detail, SnapshotTime date);

namespace UpdateGuardResponder {

struct Outcome {
  bool ok = false;
  std::string name;
  std::string message;
  bool notify = false;
  bool operator==(const Outcome&) const = default;
};

// Decides, takes, logs and answers one accepted request. Never fails.
Outcome handle(const UpdateGuardRunner& runner, int32_t pid, const std::map<std::string, std::string>& info,
               SnapshotTime now, notify::DistributedNotificationCenter& center);

// Observes requests for the runner that `runner` describes at the moment each arrives. Requests
// from another user, from a process other than the runner, or naming another pid are ignored.
// Returns the centre's observer token.
uint64_t observe(notify::DistributedNotificationCenter& center, std::function<UpdateGuardRunner()> runner,
                 std::function<void(const Outcome&)> onResult,
                 std::shared_ptr<runloop::DispatchQueue> queue = runloop::DispatchQueue::main());

}  // namespace UpdateGuardResponder
}  // namespace kelto
