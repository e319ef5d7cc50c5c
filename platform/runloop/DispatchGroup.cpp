/*
 * Counts outstanding work under a mutex; when the count is zero, leave wakes waiters and sends
 * stored callbacks to their queues. Work given to async enters and leaves by itself, while direct
 * calls to enter need a matching leave. Waiting follows the loop's virtual clock if it has one,
 * otherwise the condition variable.
 */
#include "platform/runloop/DispatchGroup.h"

#include <cmath>

namespace runloop {

std::shared_ptr<DispatchGroup> DispatchGroup::make() {
  return std::shared_ptr<DispatchGroup>(new DispatchGroup());
}

void DispatchGroup::enter() {
  std::lock_guard lock(mutex_);
  ++count_;
}

void DispatchGroup::leave() {
  std::vector<std::pair<std::shared_ptr<DispatchQueue>, std::function<void()>>> ready;
  {
    std::lock_guard lock(mutex_);
    if (count_ > 0) --count_;
    // Taken under the lock but queued after its release, so a callback that uses this group cannot
    // block on the mutex.
    if (count_ == 0) ready.swap(waiting_);
  }
  cv_.notify_all();
  if (auto loop = Loop::current(); loop->virtualClock()) loop->virtualClock()->notifyAll();
  for (auto& [queue, work] : ready) queue->async(std::move(work));
}

void DispatchGroup::async(const std::shared_ptr<DispatchQueue>& queue,
                          std::function<void()> work) {
  // Entering before queueing keeps the group from looking empty while the work still waits.
  enter();
  auto self = shared_from_this();
  queue->async([self, work = std::move(work)] {
    work();
    self->leave();
  });
}

void DispatchGroup::notify(const std::shared_ptr<DispatchQueue>& queue,
                           std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (count_ > 0) {
      waiting_.emplace_back(queue, std::move(work));
      return;
    }
  }
  queue->async(std::move(work));
}

bool DispatchGroup::emptyNow() {
  std::lock_guard lock(mutex_);
  return count_ == 0;
}

bool DispatchGroup::wait(std::optional<double> seconds) {
  auto loop = Loop::current();
  // 0.5 becomes 500000000 nanoseconds; zero or less only tests the count.
  uint64_t span = seconds ? (*seconds > 0 ? uint64_t(std::llround(*seconds * 1e9)) : 0) : 0;
  if (auto* vc = loop->virtualClock()) {
    uint64_t deadline = seconds ? loop->now() + span : UINT64_MAX;
    if (isMainThread()) return loop->pumpUntil([this] { return emptyNow(); }, deadline, {});
    return vc->waitUntil([this] { return emptyNow(); }, deadline);
  }
  std::unique_lock lock(mutex_);
  if (!seconds) {
    cv_.wait(lock, [&] { return count_ == 0; });
    return true;
  }
  return cv_.wait_for(lock, std::chrono::nanoseconds(span), [&] { return count_ == 0; });
}

}  // namespace runloop
