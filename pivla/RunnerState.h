#pragma once
// The run's state that its threads share: the running machine and its board (set by the boot
// thread once the machine exists), the frame sink the displays hand their frames to, the threads
// the exit path stops, and the exit itself. The run's session owns one; the entry, the boot
// thread, the exit path, SIGTERM handling, the window, the agent side and the control pipe reach
// it through the session (or what the session hands them). It lives until the process ends.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/Worker.h"
#include "pivla/ConsoleOutput.h"
#include "vmm/assembly/UEFIBoard.h"
#include "vmm/display/PresentingFrameSink.h"

namespace davoz {
class HVMachine;
}

namespace pivla {

class PreviewWriters;  // pivla/window/PreviewWriters.h, made by the window's start

// A thread with its owner's way to stop it (a base::Worker). The body gets a StopToken: its
// sleeps end early and its descriptor becomes readable once stop is requested, so a body blocked
// in a poll wakes. stop() requests and joins; on the thread itself it only requests (a thread
// never joins itself), and an OwnedThread destroyed on its own thread is joined by the reaper.
class OwnedThread {
 public:
  using StopToken = base::StopToken;

  OwnedThread(std::string name, std::function<void(const StopToken&)> body);
  OwnedThread(const OwnedThread&) = delete;
  OwnedThread& operator=(const OwnedThread&) = delete;

  const std::string& name() const { return worker_.name(); }
  void requestStop() { worker_.requestStop(); }
  void stop() { worker_.stop(); }
  // The body has returned.
  bool finished() const { return worker_.finished(); }
  std::thread::id id() const { return worker_.id(); }
  // The thread said it waits in the exit path (RunnerState::markWaitingInExit).
  bool waitingInExit() const { return waitingInExit_.load(); }
  void setWaitingInExit() { waitingInExit_ = true; }

 private:
  std::atomic<bool> waitingInExit_{false};
  base::Worker worker_;
};

// How long the exit waits for each kind of thread it stops: each wakes at once from its wait, so
// only a thread stuck elsewhere runs into it, and is then left to the process's end.
inline constexpr double runnerThreadStopSeconds = 2;

class RunnerState {
 public:
  RunnerState();
  RunnerState(const RunnerState&) = delete;
  RunnerState& operator=(const RunnerState&) = delete;
  // The process ends with `_Exit` while the run's threads may still read the state; a state
  // destroyed (a test's) stops its frame sink.
  ~RunnerState();

  // The running machine (UEFI or Linux), or none before the boot thread made it.
  std::shared_ptr<davoz::HVMachine> machine() const;
  void setMachine(std::shared_ptr<davoz::HVMachine> machine);

  // The running UEFI machine's board; never null: before the board exists, and in the Linux
  // mode, a board without devices.
  std::shared_ptr<const davoz::UEFIBoard> board() const;
  // Null puts the empty board back.
  void setBoard(std::shared_ptr<const davoz::UEFIBoard> board);

  // The run's frame sink: the display devices the runner shows hand their frames to it, and the
  // window and the pipe's screenshots present them on its thread. Made and started on first use;
  // its thread runs until stop() (the exit path) or the end of the process.
  std::shared_ptr<davoz::PresentingFrameSink> frames();

  // What the exit path uses of the settings read at start: where the variable store is saved
  // (none: it is not) and how long a SIGTERM waits for the guest to power off, in seconds. Set
  // by the boot thread before the guest runs; read by the exit path and the SIGTERM handling.
  struct ExitSettings {
    std::optional<std::string> varsPath;
    double shutdownLimitSeconds = 60;
  };
  ExitSettings exitSettings() const;
  void setExitSettings(ExitSettings settings);

  // The run's preview writers (HV_PREVIEW, HV_SNAPSHOT): made from the runner's settings before
  // the window exists, handed to the window, and flushed by the exit path; none until then.
  std::shared_ptr<PreviewWriters> previewWriters() const;
  void setPreviewWriters(std::shared_ptr<PreviewWriters> writers);

  // The guest's console on the runner's standard output. Its flusher thread starts with the first
  // use and is owned like the others; beginExit writes what is still held.
  ConsoleOutput& console();

  // SIGTERM signals seen; changed only by the one signal-handling thread.
  std::atomic<int>& sigtermCount() { return sigterms_; }

  // The runner's threads that would otherwise live until the process ends (console input pump,
  // SIGTERM handler, shutdown timer, power-button re-press, control pipe listener, statistics):
  // the exit path stops and joins them before the process ends.
  void ownThread(std::shared_ptr<OwnedThread> thread);
  // The boot thread runs vCPU 0 in the guest: nothing stops it but the machine's own stop, whose
  // end-of-run path would speak and exit on its own. The exit path joins it only when it has
  // already ended.
  void ownBootThread(std::shared_ptr<OwnedThread> thread);
  // Anything else whose release stops a thread of its own (a statistics reporter).
  void ownResource(std::shared_ptr<void> resource);
  // Asks every owned thread to stop, then joins each one that ends, except the calling thread and
  // threads that wait in the exit path themselves; one that has not ended after `limitSeconds` is
  // left to the process's end. Releases the owned resources. Returns how many were left.
  int stopThreads(double limitSeconds);
  // An owned thread that enters the exit path after another thread owns it says so here before
  // it blocks, so that the owner does not wait for it.
  void markWaitingInExit();

  // The runner's way out, shared by every mode and by finishAndExit. beginExit takes the exit and
  // stops what still runs, each kind waited for at most runnerThreadStopSeconds: the runner's
  // threads (stopThreads), the running machine's vCPUs (their threads joined; vCPU 0's run
  // returns Stop::Kind::stopped and its boot thread, which then returns, is joined), and the
  // frame presenter. The first caller owns the exit; a later caller blocks for good, and the
  // owner does not wait for it. Safe from any runner thread: no thread waits for itself.
  void beginExit();
  // beginExit, then endRunnerProcess: the exit of a mode with nothing to save.
  [[noreturn]] void exit(int32_t status);

 private:
  using SteadyClock = std::chrono::steady_clock;
  bool joinWithin(OwnedThread& t, SteadyClock::time_point deadline);
  void joinBootThreads(SteadyClock::time_point deadline);
  void stopFramesWithin(double limitSeconds);

  mutable std::mutex lock_;
  std::shared_ptr<davoz::HVMachine> machine_;
  std::shared_ptr<const davoz::UEFIBoard> board_;
  ExitSettings exitSettings_;
  std::shared_ptr<PreviewWriters> previewWriters_;
  const std::shared_ptr<const davoz::UEFIBoard> emptyBoard_;

  std::once_flag framesMade_;
  std::shared_ptr<davoz::PresentingFrameSink> frames_;
  std::atomic<davoz::PresentingFrameSink*> madeFrames_{nullptr};

  std::atomic<int> sigterms_{0};

  ConsoleOutput console_{1};
  std::once_flag consoleStarted_;

  std::mutex ownedLock_;
  std::condition_variable ownedChanged_;
  std::vector<std::shared_ptr<OwnedThread>> threads_;
  std::vector<std::shared_ptr<OwnedThread>> bootThreads_;
  std::vector<std::shared_ptr<void>> resources_;

  // Taken by the first caller of beginExit and never released: that caller's status is final.
  std::mutex exitLock_;
};

// Flushes the output, gives the terminal its settings back and ends the process at once (no
// static destructors: threads left by the stops may still run).
[[noreturn]] void endRunnerProcess(int32_t status);

}  // namespace pivla
