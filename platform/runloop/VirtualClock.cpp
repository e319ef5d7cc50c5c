/*
 * Holds a time guarded by a mutex and wakes waiters through a condition variable when it moves or
 * a change is announced.
 */
#include "platform/runloop/VirtualClock.h"

namespace runloop {

uint64_t VirtualClock::nowNanos() {
  std::lock_guard lock(mutex_);
  return now_;
}

void VirtualClock::sleepUntil(uint64_t nanos) {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return now_ >= nanos; });
}

void VirtualClock::advanceTo(uint64_t nanos) {
  {
    std::lock_guard lock(mutex_);
    if (nanos <= now_) return;
    now_ = nanos;
  }
  cv_.notify_all();
}

bool VirtualClock::waitUntil(const std::function<bool()>& done, uint64_t deadline) {
  std::unique_lock lock(mutex_);
  // done runs with mutex_ held, so it must not call back into this clock.
  cv_.wait(lock, [&] { return done() || now_ >= deadline; });
  return done();
}

// Passing through the mutex keeps the notify from falling between a waiter's check and its sleep.
void VirtualClock::notifyAll() {
  { std::lock_guard lock(mutex_); }
  cv_.notify_all();
}

}  // namespace runloop
