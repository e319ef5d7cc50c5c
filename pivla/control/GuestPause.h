#pragma once
// The runner's single owner of the guest's paused state. Every pause and resume (the window,
// the control pipe, auto-pause, host sleep, the control centre over distributed notifications)
// goes through setPaused on the main queue, which stops or releases the vCPUs, logs the change,
// posts "pivla.guestPauseChanged" locally and "com.kelto.guestPauseChanged" to other processes,
// and rewrites the state file (kelto::RunnerPauseState) that tools without a notification read.
//
// Threads: setPaused, installIPC and announceShuttingDown run on the main queue (setPaused
// elsewhere stops the process); prepareGuestForShutdown may run anywhere.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pivla/log/RunnerNotifications.h"
#include "pivla/window/WindowPause.h"
#include "platform/notify/DistributedNotificationCenter.h"

namespace davoz {
class HVMachine;
}

namespace pivla {

class GuestPause : public WindowPause {
 public:
  enum class Reason { user, auto_, external };

  static constexpr const char* changedLocal = RunnerNotifications::guestPauseChanged;
  static constexpr const char* shuttingDownLocal = RunnerNotifications::guestShuttingDown;
  static constexpr const char* changedName = "com.kelto.guestPauseChanged";
  static constexpr const char* requestName = "com.kelto.guestPauseRequest";
  static constexpr const char* readyName = "com.kelto.guestPauseReady";

  // The machine (the running machine by default) and the distributed centre.
  struct Environment {
    std::function<std::shared_ptr<davoz::HVMachine>()> machine;
    notify::DistributedNotificationCenter* center = nullptr;
    pid_t pid = 0;
    // Where the state is kept for other processes (beside the control pipe); empty for nowhere.
    std::string stateFile;
  };

  explicit GuestPause(Environment env);
  ~GuestPause() override;
  GuestPause(const GuestPause&) = delete;
  GuestPause& operator=(const GuestPause&) = delete;

  // Returns whether the state changed. Pausing needs a machine (unless in demonstration mode)
  // and is refused while shutting down; resuming is always allowed.
  bool setPaused(bool paused, Reason reason);
  // Observes pause requests addressed to this runner and announces readiness.
  void installIPC();
  // A request from another process: "paused" = "1" pauses, anything else resumes. Only requests
  // from this user for this runner's pid count; a request that changes nothing is answered with
  // the current state.
  void handlePauseRequest(const notify::DistributedNotification& note);
  // Posts "com.kelto.guestPauseReady" once a machine exists, retrying every 0.5 s.
  void announceReady(int retries);
  // Releases the vCPUs at once (any thread) and marks the runner as shutting down on the main
  // queue.
  void prepareGuestForShutdown();
  void announceShuttingDown();

  bool isPaused() const { return paused_; }
  Reason reason() const { return reason_; }
  bool isShuttingDown() const { return shuttingDown_; }
  bool demoMode() const { return demoMode_; }
  void setDemoMode(bool on) { demoMode_ = on; }
  bool hasMachine() const;

  // What the window's menu and overlays see and drive of it.
  bool paused() const override { return paused_; }
  bool pausedAutomatically() const override { return reason_ == Reason::auto_; }
  bool shuttingDown() const override { return shuttingDown_; }
  bool available() const override { return !shuttingDown_ && (hasMachine() || demoMode_); }
  void toggle() override { setPaused(!paused_, Reason::user); }
  void resumeByUser() override { setPaused(false, Reason::user); }
  void enableDemoMode() override { setDemoMode(true); }
  void installPauseIPC() override { installIPC(); }

 private:
  void postChanged(bool paused, bool isAuto);
  void publishState() const;
  std::string pidText() const;

  Environment env_;
  bool paused_ = false;
  Reason reason_ = Reason::user;
  bool shuttingDown_ = false;
  bool demoMode_ = false;
  bool ipcInstalled_ = false;
  std::optional<uint64_t> requestObserver_;
  std::shared_ptr<GuestPause*> self_;  // observers and retries hold this weakly
};

std::string toString(GuestPause::Reason reason);

}  // namespace pivla
