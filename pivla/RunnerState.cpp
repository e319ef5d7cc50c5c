#include "pivla/RunnerState.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <vector>

#include "base/Thread.h"
#include "pivla/RunnerConsole.h"

namespace pivla {

namespace {

struct State {
  std::mutex lock;
  std::shared_ptr<davoz::HVMachine> machine;
  std::shared_ptr<const davoz::UEFIBoard> board;
};

// Never destroyed: threads the process ends with `_Exit` under may still read it.
State& state() {
  static auto* s = new State();
  return *s;
}

const std::shared_ptr<const davoz::UEFIBoard>& emptyBoard() {
  static const auto* board = new std::shared_ptr<const davoz::UEFIBoard>(std::make_shared<davoz::UEFIBoard>());
  return *board;
}

}  // namespace

std::shared_ptr<davoz::HVMachine> runningMachine() {
  std::lock_guard<std::mutex> lock(state().lock);
  return state().machine;
}

void setRunningMachine(std::shared_ptr<davoz::HVMachine> machine) {
  std::lock_guard<std::mutex> lock(state().lock);
  state().machine = std::move(machine);
}

std::shared_ptr<const davoz::UEFIBoard> runningBoard() {
  std::lock_guard<std::mutex> lock(state().lock);
  return state().board ? state().board : emptyBoard();
}

void setRunningBoard(std::shared_ptr<const davoz::UEFIBoard> board) {
  std::lock_guard<std::mutex> lock(state().lock);
  state().board = std::move(board);
}

namespace {

// The runner's frame sink once runnerFrames made it; never destroyed.
std::atomic<davoz::PresentingFrameSink*> madeFrames{nullptr};

}  // namespace

std::shared_ptr<davoz::PresentingFrameSink> runnerFrames() {
  static const auto* sink = [] {
    auto* made = new std::shared_ptr<davoz::PresentingFrameSink>(std::make_shared<davoz::PresentingFrameSink>());
    (*made)->start();
    madeFrames = made->get();
    return made;
  }();
  return *sink;
}

std::atomic<int>& sigtermCount() {
  static std::atomic<int> count{0};
  return count;
}

namespace {
void forgetWaitingInExit(std::thread::id id);
}  // namespace

OwnedThread::OwnedThread(std::string name, std::function<void(const StopToken&)> body)
    : worker_(std::move(name), [body = std::move(body)](const StopToken& stop) {
        body(stop);
        // Thread identifiers are reused; a later thread must not inherit this one's mark.
        forgetWaitingInExit(std::this_thread::get_id());
      }) {}

namespace {

using SteadyClock = std::chrono::steady_clock;

SteadyClock::time_point deadlineAfter(double seconds) {
  return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                  std::chrono::duration<double>(std::clamp(seconds, 0.0, 3600.0)));
}

struct Owned {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::shared_ptr<OwnedThread>> threads;
  std::vector<std::shared_ptr<OwnedThread>> bootThreads;
  std::vector<std::shared_ptr<void>> resources;
  std::set<std::thread::id> waitingInExit;
};

// Never destroyed: the process ends with `_Exit`.
Owned& owned() {
  static auto* o = new Owned();
  return *o;
}

void forgetWaitingInExit(std::thread::id id) {
  std::lock_guard<std::mutex> lock(owned().lock);
  owned().waitingInExit.erase(id);
}

// Waits until `t` has ended, it waits in the exit path itself, or the deadline has passed; joins
// it when it ended. Never for the calling thread. Returns whether it was joined.
bool joinWithin(OwnedThread& t, SteadyClock::time_point deadline) {
  Owned& o = owned();
  if (t.id() == std::this_thread::get_id()) return false;
  bool ended = false;
  {
    // A thread that waits in the exit path would never end. `finished` is under the thread's
    // own lock, so the wait looks again every few milliseconds.
    std::unique_lock<std::mutex> lock(o.lock);
    for (;;) {
      if ((ended = t.finished())) break;
      if (o.waitingInExit.count(t.id()) || SteadyClock::now() >= deadline) break;
      o.changed.wait_for(lock, std::chrono::milliseconds(5));
    }
  }
  if (ended) t.stop();
  return ended;
}

}  // namespace

void ownRunnerThread(std::shared_ptr<OwnedThread> thread) {
  std::lock_guard<std::mutex> lock(owned().lock);
  owned().threads.push_back(std::move(thread));
}

void ownBootThread(std::shared_ptr<OwnedThread> thread) {
  std::lock_guard<std::mutex> lock(owned().lock);
  owned().bootThreads.push_back(std::move(thread));
}

void ownRunnerResource(std::shared_ptr<void> resource) {
  std::lock_guard<std::mutex> lock(owned().lock);
  owned().resources.push_back(std::move(resource));
}

void markWaitingInExit() {
  {
    std::lock_guard<std::mutex> lock(owned().lock);
    owned().waitingInExit.insert(std::this_thread::get_id());
  }
  owned().changed.notify_all();
}

int stopRunnerThreads(double limitSeconds) {
  Owned& o = owned();
  std::vector<std::shared_ptr<OwnedThread>> threads;
  std::vector<std::shared_ptr<void>> resources;
  {
    std::lock_guard<std::mutex> lock(o.lock);
    threads.swap(o.threads);
    resources.swap(o.resources);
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
  std::lock_guard<std::mutex> lock(o.lock);
  for (auto& t : threads) {
    if (!t->finished()) o.threads.push_back(t);
  }
  for (auto& t : o.bootThreads) {
    if (t->finished() && t->id() != std::this_thread::get_id()) t->stop();
  }
  return left;
}

namespace {

// Joins the boot threads once their runs have returned (see ownBootThread), waiting at most
// until `deadline`.
void joinBootThreads(SteadyClock::time_point deadline) {
  std::vector<std::shared_ptr<OwnedThread>> boot;
  {
    std::lock_guard<std::mutex> lock(owned().lock);
    boot = owned().bootThreads;
  }
  for (auto& t : boot) joinWithin(*t, deadline);
}

// Stops the frame sink's thread, waiting at most `limitSeconds`: a presenter that hangs, or an
// exit taken on the sink's own thread, must not hold the exit up.
void stopFramesWithin(double limitSeconds) {
  davoz::PresentingFrameSink* sink = madeFrames.load();
  if (!sink) return;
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
    stopper.detach();  // ended by the process's end, which follows at once; the sink is never destroyed
  }
}

std::mutex& exitLock() {
  static auto* lock = new std::mutex();
  return *lock;
}

}  // namespace

void beginRunnerExit() {
  // Never released: the first caller's status is final. A later caller says it waits here, so
  // that the first one does not wait for it to end.
  if (!exitLock().try_lock()) {
    markWaitingInExit();
    exitLock().lock();
  }
  // The runner's own threads first (the SIGTERM handler, the shutdown timer, the console pump,
  // the control pipe, statistics), so that nothing starts the guest again.
  stopRunnerThreads(runnerThreadStopSeconds);
  // Then the guest: the secondary vCPUs are joined by the machine, vCPU 0's boot thread returns
  // from its run and is joined here.
  if (auto machine = runningMachine()) machine->stopVCPUs(runnerThreadStopSeconds);
  joinBootThreads(deadlineAfter(runnerThreadStopSeconds));
  // Last the frames the devices handed in before they stopped.
  stopFramesWithin(runnerThreadStopSeconds);
}

void endRunnerProcess(int32_t status) {
  std::fflush(stdout);
  std::fflush(stderr);
  restoreTerminalAtExit();
  std::_Exit(status);
}

void exitRunner(int32_t status) {
  beginRunnerExit();
  endRunnerProcess(status);
}

}  // namespace pivla
