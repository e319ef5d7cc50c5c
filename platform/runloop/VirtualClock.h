#pragma once
// A clock that moves only when the test loop moves it. Threads waiting for a virtual deadline
// (a group's timed wait) wake whenever it moves.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "base/Clock.h"

namespace runloop {

class VirtualClock final : public base::Clock {
 public:
  explicit VirtualClock(uint64_t start = 1'000'000'000) : now_(start) {}
  uint64_t nowNanos() override;
  // Only the test loop moves time; a sleeping caller waits for it to get there.
  void sleepUntil(uint64_t nanos) override;
  // Never moves backwards.
  void advanceTo(uint64_t nanos);
  // Waits (in real time) until done() holds or the virtual time reaches the deadline; the
  // caller's state changes must be announced with notifyAll(). Returns done().
  bool waitUntil(const std::function<bool()>& done, uint64_t deadline);
  void notifyAll();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t now_;
};

}  // namespace runloop
