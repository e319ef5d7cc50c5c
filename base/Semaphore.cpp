#include "base/Semaphore.h"

#include <chrono>

namespace base {

void Semaphore::signal() {
  // Notify under the lock: a waiter that sees the count may return and destroy this
  // semaphore (a stack one, say) as soon as the lock is free, so the condition variable
  // must not be touched after the unlock.
  std::lock_guard lock(mutex_);
  ++count_;
  cv_.notify_one();
}

void Semaphore::wait() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return count_ > 0; });
  --count_;
}

bool Semaphore::waitFor(double seconds) {
  std::unique_lock lock(mutex_);
  auto dur = std::chrono::duration<double>(seconds < 0 ? 0 : seconds);
  if (!cv_.wait_for(lock, std::chrono::duration_cast<std::chrono::nanoseconds>(dur),
                    [&] { return count_ > 0; }))
    return false;
  --count_;
  return true;
}

}  // namespace base
