#include "pivla/RunnerState.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include "base/Thread.h"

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

std::shared_ptr<davoz::PresentingFrameSink> runnerFrames() {
  static const auto* sink = [] {
    auto* made = new std::shared_ptr<davoz::PresentingFrameSink>(std::make_shared<davoz::PresentingFrameSink>());
    (*made)->start();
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

struct OwnedThread::StopToken::Shared {
  Shared() : eventFD(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Shared() {
    if (eventFD >= 0) ::close(eventFD);
  }
  mutable std::mutex lock;
  mutable std::condition_variable cv;
  bool requested = false;
  bool finished = false;
  const int eventFD;
};

bool OwnedThread::StopToken::requested() const {
  std::lock_guard<std::mutex> lock(shared_->lock);
  return shared_->requested;
}

bool OwnedThread::StopToken::sleepFor(double seconds) const {
  std::unique_lock<std::mutex> lock(shared_->lock);
  // Bounded so that the deadline fits the clock.
  const auto wait = std::chrono::duration<double>(std::clamp(seconds, 0.0, 1e9));
  return !shared_->cv.wait_for(lock, wait, [&] { return shared_->requested; });
}

int OwnedThread::StopToken::fd() const { return shared_->eventFD; }

OwnedThread::OwnedThread(std::string name, std::function<void(const StopToken&)> body)
    : name_(std::move(name)), token_(std::make_shared<StopToken::Shared>()) {
  thread_ = base::startThread(name_, base::QoS::defaultQoS, [token = token_, body = std::move(body)] {
    body(token);
    // Thread identifiers are reused; a later thread must not inherit this one's mark.
    forgetWaitingInExit(std::this_thread::get_id());
    std::lock_guard<std::mutex> lock(token.shared_->lock);
    token.shared_->finished = true;
  });
  id_ = thread_.get_id();
}

OwnedThread::~OwnedThread() { stop(); }

void OwnedThread::requestStop() {
  auto& shared = *token_.shared_;
  {
    std::lock_guard<std::mutex> lock(shared.lock);
    if (shared.requested) return;
    shared.requested = true;
  }
  shared.cv.notify_all();
  const uint64_t one = 1;
  if (shared.eventFD >= 0) {
    while (::write(shared.eventFD, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

void OwnedThread::stop() {
  requestStop();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

bool OwnedThread::finished() const {
  std::lock_guard<std::mutex> lock(token_.shared_->lock);
  return token_.shared_->finished;
}

namespace {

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
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(std::clamp(limitSeconds, 0.0, 3600.0)));
  int left = 0;
  for (auto& t : threads) {
    if (t->id() == std::this_thread::get_id()) continue;  // never join oneself
    bool ended = false;
    {
      // A thread that waits in the exit path would never end. `finished` is under the thread's
      // own lock, so the wait looks again every few milliseconds.
      std::unique_lock<std::mutex> lock(o.lock);
      for (;;) {
        if ((ended = t->finished())) break;
        if (o.waitingInExit.count(t->id()) || std::chrono::steady_clock::now() >= deadline) break;
        o.changed.wait_for(lock, std::chrono::milliseconds(5));
      }
    }
    if (ended) {
      t->stop();
    } else {
      ++left;
    }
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

}  // namespace pivla
