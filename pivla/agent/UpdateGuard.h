#pragma once
// The runner's side of the update guard: when the guest's agent reports a pending Windows
// update (or the user asks by hand), ask the control-center application for a pre-update
// snapshot over a distributed notification, wait up to 20 s for its answer, show the outcome
// as a toast and acknowledge the agent.
//
// Threads: everything runs on the main queue (the bridge hands agent reports there, the result
// observer delivers there, the time-out is scheduled there), so the table needs no lock.
// Answers are taken only from a process of this user, addressed to this runner's pid.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "pivla/agent/GuestToastPoster.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "vmm/agent/AgentHostSession.h"
#include "vmm/agent/NotifyTrayMessages.h"
#include "vmm/agent/UpdateGuardMessages.h"

namespace pivla {

class UpdateGuard : public std::enable_shared_from_this<UpdateGuard> {
 public:
  static constexpr const char* pendingName = "com.kelto.guestUpdatePending";
  static constexpr const char* resultName = "com.kelto.updateGuardResult";
  static constexpr int64_t toastID = 7696484;
  static constexpr double timeoutSeconds = 20.0;
  static constexpr int64_t firstManualSeq = 1'000'000;

  using SessionProvider = std::function<std::shared_ptr<davoz::AgentHostSession>()>;

  // The process's guard: the default distributed centre, the agent bridge's session. `toasts`
  // shows the outcomes (the run's guest integration, among the guest's notifications); none: no
  // toast.
  static std::shared_ptr<UpdateGuard> create(notify::DistributedNotificationCenter& center,
                                             SessionProvider sessions, pid_t pid, uid_t uid,
                                             std::shared_ptr<GuestToastPoster> toasts = nullptr);

  // Main queue. An agent report passes its seq as both seq and guestSeq; a manual request has
  // no guestSeq.
  void postGuestUpdatePending(davoz::UpdatePhase phase, const std::string& detail, int64_t seq,
                              std::optional<int64_t> guestSeq);
  // The FIFO's "updguard" and the menu item: a manual request with the next manual seq.
  void requestManual();
  void installUpdateGuardResultObserver();
  size_t pendingCount() const { return pending_.size(); }  // for tests

 private:
  UpdateGuard(notify::DistributedNotificationCenter& center, SessionProvider sessions, pid_t pid, uid_t uid,
              std::shared_ptr<GuestToastPoster> toasts);
  struct Entry {
    bool manual = false;
    std::optional<int64_t> guestSeq;
  };
  void updateGuardTimedOut(const std::string& key);
  void handleUpdateGuardResult(const notify::DistributedNotification& note);
  void acknowledge(const Entry& entry, bool ok, const std::string& name, const std::string& detail);
  void toast(const std::string& title, const std::string& body);

  notify::DistributedNotificationCenter& center_;
  SessionProvider sessions_;
  pid_t pid_;
  uid_t uid_;
  const std::shared_ptr<GuestToastPoster> toasts_;
  std::map<std::string, Entry> pending_;
  int64_t manualSeq_ = firstManualSeq;
  std::optional<uint64_t> observer_;
};

}  // namespace pivla
