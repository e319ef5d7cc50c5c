#include "base/Worker.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/SerialQueue.h"

namespace base {

struct StopToken::Shared {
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

bool StopToken::requested() const {
  std::lock_guard<std::mutex> lock(shared_->lock);
  return shared_->requested;
}

bool StopToken::sleepFor(double seconds) const {
  std::unique_lock<std::mutex> lock(shared_->lock);
  // Bounded so that the deadline fits the clock.
  const auto wait = std::chrono::duration<double>(std::clamp(seconds, 0.0, 1e9));
  return !shared_->cv.wait_for(lock, wait, [&] { return shared_->requested; });
}

int StopToken::fd() const { return shared_->eventFD; }

SerialQueue& Worker::reaper() {
  // Never destroyed: a thread may hand its join to it until the process ends.
  static auto* queue = new SerialQueue("base.reaper", QoS::utility);
  return *queue;
}

void joinOrReap(std::thread& thread, SerialQueue* reaper) {
  if (!thread.joinable()) return;
  if (thread.get_id() != std::this_thread::get_id()) {
    thread.join();
    return;
  }
  // The shared holder keeps the work copyable for the queue's std::function.
  auto owned = std::make_shared<std::thread>(std::move(thread));
  (reaper ? *reaper : Worker::reaper()).async([owned] { owned->join(); });
}

Worker::Worker(std::string name, Body body) : Worker(std::move(name), std::move(body), Options{}) {}

Worker::Worker(std::string name, Body body, Options options)
    : name_(std::move(name)), options_(std::move(options)), token_(std::make_shared<StopToken::Shared>()) {
  thread_ = startThread(name_, options_.qos, [token = token_, body = std::move(body)] {
    body(token);
    std::lock_guard<std::mutex> lock(token.shared_->lock);
    token.shared_->finished = true;
  });
  id_ = thread_.get_id();
}

Worker::~Worker() {
  requestStop();
  joinOrReap(thread_, options_.reaper);
}

void Worker::requestStop() {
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
  if (options_.wake) options_.wake();
}

void Worker::stop() {
  requestStop();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool Worker::finished() const {
  std::lock_guard<std::mutex> lock(token_.shared_->lock);
  return token_.shared_->finished;
}

}  // namespace base
