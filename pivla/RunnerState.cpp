#include "pivla/RunnerState.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/Thread.h"
#include "pivla/RunnerConsole.h"
#include "vmm/machine/HVMachine.h"

namespace pivla {

namespace {

// The OwnedThread whose body runs on this thread, so that a thread entering the exit path can
// mark itself without its owner's list.
thread_local OwnedThread* currentOwnedThread = nullptr;

using SteadyClock = std::chrono::steady_clock;

SteadyClock::time_point deadlineAfter(double seconds) {
  return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                  std::chrono::duration<double>(std::clamp(seconds, 0.0, 3600.0)));
}

}  // namespace

OwnedThread::OwnedThread(std::string name, std::function<void(const StopToken&)> body)
    : worker_(std::move(name), [this, body = std::move(body)](const StopToken& stop) {
        currentOwnedThread = this;
        body(stop);
        currentOwnedThread = nullptr;
      }) {}

RunnerState::RunnerState() : emptyBoard_(std::make_shared<davoz::UEFIBoard>()) {}

RunnerState::~RunnerState() {
  if (frames_) frames_->stop();
}

std::shared_ptr<davoz::HVMachine> RunnerState::machine() const {
  std::lock_guard<std::mutex> lock(lock_);
  return machine_;
}

void RunnerState::setMachine(std::shared_ptr<davoz::HVMachine> machine) {
  std::lock_guard<std::mutex> lock(lock_);
  machine_ = std::move(machine);
}

RunnerState::ExitSettings RunnerState::exitSettings() const {
  std::lock_guard<std::mutex> lock(lock_);
  return exitSettings_;
}

void RunnerState::setExitSettings(ExitSettings settings) {
  std::lock_guard<std::mutex> lock(lock_);
  exitSettings_ = std::move(settings);
}

std::shared_ptr<PreviewWriters> RunnerState::previewWriters() const {
  std::lock_guard<std::mutex> lock(lock_);
  return previewWriters_;
}

void RunnerState::setPreviewWriters(std::shared_ptr<PreviewWriters> writers) {
  std::lock_guard<std::mutex> lock(lock_);
  previewWriters_ = std::move(writers);
}

std::shared_ptr<const davoz::UEFIBoard> RunnerState::board() const {
  std::lock_guard<std::mutex> lock(lock_);
  return board_ ? board_ : emptyBoard_;
}

void RunnerState::setBoard(std::shared_ptr<const davoz::UEFIBoard> board) {
  std::lock_guard<std::mutex> lock(lock_);
  board_ = std::move(board);
}

std::shared_ptr<davoz::PresentingFrameSink> RunnerState::frames() {
  std::call_once(framesMade_, [this] {
    frames_ = std::make_shared<davoz::PresentingFrameSink>();
    frames_->start();
    madeFrames_ = frames_.get();
  });
  return frames_;
}

ConsoleOutput& RunnerState::console() {
  std::call_once(consoleStarted_, [this] {
    ownThread(std::make_shared<OwnedThread>("console-out",
                                            [this](const OwnedThread::StopToken& stop) { console_.runFlusher(stop); }));
  });
  return console_;
}

// Waits until `t` has ended, it waits in the exit path itself, or the deadline has passed; joins
// it when it ended. Never for the calling thread. Returns whether it was joined.
bool RunnerState::joinWithin(OwnedThread& t, SteadyClock::time_point deadline) {
  if (t.id() == std::this_thread::get_id()) return false;
  bool ended = false;
  {
    // A thread that waits in the exit path would never end. `finished` is under the thread's
    // own lock, so the wait looks again every few milliseconds.
    std::unique_lock<std::mutex> lock(ownedLock_);
    for (;;) {
      if ((ended = t.finished())) break;
      if (t.waitingInExit() || SteadyClock::now() >= deadline) break;
      ownedChanged_.wait_for(lock, std::chrono::milliseconds(5));
    }
  }
  if (ended) t.stop();
  return ended;
}

void RunnerState::ownThread(std::shared_ptr<OwnedThread> thread) {
  std::lock_guard<std::mutex> lock(ownedLock_);
  threads_.push_back(std::move(thread));
}

void RunnerState::ownBootThread(std::shared_ptr<OwnedThread> thread) {
  std::lock_guard<std::mutex> lock(ownedLock_);
  bootThreads_.push_back(std::move(thread));
}

void RunnerState::ownResource(std::shared_ptr<void> resource) {
  std::lock_guard<std::mutex> lock(ownedLock_);
  resources_.push_back(std::move(resource));
}

void RunnerState::markWaitingInExit() {
  if (!currentOwnedThread) return;  // no owner joins a thread it does not own
  {
    std::lock_guard<std::mutex> lock(ownedLock_);
    currentOwnedThread->setWaitingInExit();
  }
  ownedChanged_.notify_all();
}

int RunnerState::stopThreads(double limitSeconds) {
  std::vector<std::shared_ptr<OwnedThread>> threads;
  std::vector<std::shared_ptr<void>> resources;
  {
    std::lock_guard<std::mutex> lock(ownedLock_);
    threads.swap(threads_);
    resources.swap(resources_);
  }
  resources.clear();
  for (auto& t : threads) t->requestStop();
  const auto deadline = deadlineAfter(limitSeconds);
  int left = 0;
  for (auto& t : threads) {
    if (t->id() == std::this_thread::get_id()) continue;  // never join oneself
    if (!joinWithin(*t, deadline)) ++left;
  }
  // What was not joined stays owned, so that its thread object is never destroyed while it runs.
  std::lock_guard<std::mutex> lock(ownedLock_);
  for (auto& t : threads) {
    if (!t->finished()) threads_.push_back(t);
  }
  for (auto& t : bootThreads_) {
    if (t->finished() && t->id() != std::this_thread::get_id()) t->stop();
  }
  return left;
}

// Joins the boot threads once their runs have returned (see ownBootThread), waiting at most
// until `deadline`.
void RunnerState::joinBootThreads(SteadyClock::time_point deadline) {
  std::vector<std::shared_ptr<OwnedThread>> boot;
  {
    std::lock_guard<std::mutex> lock(ownedLock_);
    boot = bootThreads_;
  }
  for (auto& t : boot) joinWithin(*t, deadline);
}

// Stops the frame sink's thread, waiting at most `limitSeconds`: a presenter that hangs, or an
// exit taken on the sink's own thread, must not hold the exit up.
void RunnerState::stopFramesWithin(double limitSeconds) {
  // Set once frames_ is: from then on frames_ no longer changes.
  if (!madeFrames_.load()) return;
  std::shared_ptr<davoz::PresentingFrameSink> sink = frames_;
  struct Done {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  std::thread stopper([sink, done] {
    sink->stop();
    std::lock_guard<std::mutex> lock(done->lock);
    done->done = true;
    done->changed.notify_all();
  });
  std::unique_lock<std::mutex> lock(done->lock);
  if (done->changed.wait_until(lock, deadlineAfter(limitSeconds), [&] { return done->done; })) {
    lock.unlock();
    stopper.join();
  } else {
    // Ended by the process's end, which follows at once; it holds the sink it stops.
    stopper.detach();
  }
}

void RunnerState::beginExit() {
  // Never released: the first caller's status is final. A later caller says it waits here, so
  // that the first one does not wait for it to end.
  if (!exitLock_.try_lock()) {
    markWaitingInExit();
    exitLock_.lock();
  }
  // The runner's own threads first (the SIGTERM handler, the shutdown timer, the console pump,
  // the control pipe, statistics), so that nothing starts the guest again.
  stopThreads(runnerThreadStopSeconds);
  // Then the guest: the secondary vCPUs are joined by the machine, vCPU 0's boot thread returns
  // from its run and is joined here.
  if (auto m = machine()) m->stopVCPUs(runnerThreadStopSeconds);
  joinBootThreads(deadlineAfter(runnerThreadStopSeconds));
  // Last the frames the devices handed in before they stopped, and the guest's last console bytes.
  stopFramesWithin(runnerThreadStopSeconds);
  console_.flush();
}

void RunnerState::exit(int32_t status) {
  beginExit();
  endRunnerProcess(status);
}

void endRunnerProcess(int32_t status) {
  std::fflush(stdout);
  std::fflush(stderr);
  restoreTerminalAtExit();
  std::_Exit(status);
}

}  // namespace pivla
