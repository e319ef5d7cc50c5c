#pragma once
// The application's handle on one VM's runner process: starts it with its arguments, environment
// and log, follows it until it ends, relaunches it after a guest reset, and stops, forces, pauses,
// resumes, suspends and restarts it. Every state change is reported through `onChange`.
//
// Threading: every member runs on the main thread; the end of the process arrives through the
// main queue. `externalUsers` alone may run on any queue.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cli/CLIStateFolder.h"
#include "core/library/DisposableSession.h"
#include "core/library/RunnerProcessState.h"
#include "core/library/VMBundle.h"
#include "core/runner-control/GPU3DGuard.h"
#include "core/runner-control/VMStatusLabel.h"
#include "platform/proc/ChildProcess.h"

namespace kelto {

class VMRunner : public std::enable_shared_from_this<VMRunner> {
 public:
  using Kind = RunnerProcessState;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  struct State {
    Kind kind = Kind::stopped;
    int32_t pid = 0;              // running, paused, shuttingDown
    std::vector<int32_t> pids;    // external

    static State running(int32_t pid) { return {Kind::running, pid, {}}; }
    static State paused(int32_t pid) { return {Kind::paused, pid, {}}; }
    static State shuttingDown(int32_t pid) { return {Kind::shuttingDown, pid, {}}; }
    static State external(std::vector<int32_t> pids) { return {Kind::external, 0, std::move(pids)}; }
    static State stopped() { return {}; }
    static State restarting() { return {Kind::restarting, 0, {}}; }

    bool isActive() const { return kind != Kind::stopped; }
    bool isExternal() const { return kind == Kind::external; }
    std::optional<int32_t> ownPid() const;
    bool operator==(const State& o) const;
  };

  static constexpr int32_t guestResetStatus = 10;
  static constexpr double relaunchDelay = 1.0;
  static constexpr double quickRun = 5.0;
  static constexpr int64_t quickRunLimit = 9;
  static constexpr double guestReportSlack = 1.0;
  static constexpr const char* logFileName = "pivla.log";

  static std::shared_ptr<VMRunner> make(VMBundle bundle, std::string pivlaURL, std::optional<std::string> firmwareURL);

  const VMBundle& bundle() const { return bundle_; }
  void update(const VMBundle& bundle) { bundle_ = bundle; }
  bool adoptIfIdle(const std::vector<VMBundle>& library);

  const State& state() const { return state_; }
  std::optional<int32_t> lastExitStatus() const { return lastExitStatus_; }
  // Whether the last run ended in a way nobody asked for: an error status, or a signal that this
  // controller did not send (a SIGKILL from outside is a crash, a forced stop is not).
  bool lastEndUnexpected() const { return lastExitStatus_ && isUnexpectedEnd(*lastExitStatus_, lastEndRequested_); }
  static bool isUnexpectedEnd(int32_t status, bool requested);
  // Why the VM cannot start because its folder or configuration is gone; nothing while they are there.
  static std::optional<std::string> bundleGone(const VMBundle& bundle);
  // Whether the last run, asked to shut down, was stopped by the runner because the guest did not
  // shut down in time.
  bool lastShutdownForced() const { return lastShutdownForced_; }
  const std::string& pivlaURL() const { return pivlaURL_; }
  const std::optional<std::string>& firmwareURL() const { return firmwareURL_; }
  const GPU3DLaunchMode& gpu3DMode() const { return gpu3DMode_; }
  bool isPausedSoftly() const { return pausedSoftly_; }
  bool resumingFromSuspend() const { return resumingFromSuspend_; }
  bool suspendPending() const { return suspendPending_; }
  const std::optional<DisposableSession>& disposable() const { return disposable_; }
  std::optional<DisposableOutcome> lastDisposableOutcome() const { return lastDisposableOutcome_; }
  std::vector<std::string> pivlaArguments() const;
  std::optional<VMActivity> activity() const;

  // Settable by the control center.
  std::function<void()> onChange;
  Environment nextLaunchEnvironment;
  std::function<void(int32_t pid, bool paused)> softPauseHandler;
  bool resumesSuspendedState = false;
  std::optional<std::string> suspendNotice;
  std::function<void(int32_t pid, const std::string& folder)> suspendHandler;
  std::optional<CLIPaths> controlChannel;
  std::function<std::optional<std::string>()> toolsISOProvider;
  // The wall clock behind launch times and the 3D records; replaceable by tests.
  Clock clock = [] { return std::chrono::system_clock::now(); };

  // Throws KeltoCoreError (start checks, disposable session, launch failure).
  void start();
  void stop();
  void forceStop();
  void pause();
  void resume();
  // Throws KeltoCoreError with the reason it cannot.
  void suspend();
  void restart();

  // Reports of the runner with `pid` (distributed notifications).
  void guestPauseCapable(int32_t pid);
  void guestPauseChanged(int32_t pid, bool paused);
  bool suspendRefused(int32_t pid);

  // The pids that hold the disk; only in stopped or external.
  void applyExternalScan(const std::vector<int32_t>& pids);
  // Blocking; any thread.
  static std::vector<int32_t> externalUsers(const std::string& path);

 private:
  VMRunner(VMBundle bundle, std::string pivlaURL, std::optional<std::string> firmwareURL);

  void launch();
  void handleTermination(int32_t pid, const proc::Termination& end);
  void relaunchFired();
  void requestShutdown();
  void finishDisposableSession();
  void setState(State s);
  void changed();
  void appendLog(const std::string& line) const;
  uint64_t logSize() const;
  bool logSaysSince(uint64_t offset, std::string_view line) const;
  bool processRunning() const { return process_ && process_->isRunning(); }
  double secondsSinceStart() const;

  VMBundle bundle_;
  State state_;
  std::optional<int32_t> lastExitStatus_;
  bool lastShutdownForced_ = false;
  // Where the log stood when the runner was asked to shut down; its later lines tell how.
  std::optional<uint64_t> shutdownLogOffset_;
  std::string pivlaURL_;
  std::optional<std::string> firmwareURL_;
  std::shared_ptr<proc::ChildProcess> process_;
  bool stopRequested_ = false;
  bool restartRequested_ = false;
  bool lastEndRequested_ = false;
  int64_t quickResets_ = 0;
  GPU3DLaunchMode gpu3DMode_ = GPU3DLaunchMode::off();
  GPU3DCrashWatch gpu3DCrashWatch_;
  std::chrono::system_clock::time_point startedAt_;
  bool softPauseCapable_ = false;
  bool pausedSoftly_ = false;
  bool resumingFromSuspend_ = false;
  bool suspendPending_ = false;
  std::optional<DisposableSession> disposable_;
  std::optional<DisposableOutcome> lastDisposableOutcome_;
};

// The log header's time: "2025-03-01 14:05:09 +0000".
std::string logTimestamp(std::chrono::system_clock::time_point t);

}  // namespace kelto
