#pragma once
// Keeps each vCPU thread's CPU time at or below a fraction of wall time by sleeping before the
// thread enters the guest again. Each thread keeps its own accounting (a Slot), so the threads
// need no coordination beyond reading the current fraction.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "base/Clock.h"

namespace davoz {

// Accounting of one thread over short windows of wall time.
struct DutyCycle {
  static constexpr uint64_t defaultWindowNanos = 20'000'000;
  static constexpr uint64_t maxSleepNanos = 100'000'000;

  // fraction is clamped to 0.05...1 (not-a-number becomes 0.05); windows are at least 1 ms.
  DutyCycle(double fraction, uint64_t windowNanos);

  // Both readings in nanoseconds. Returns how long to sleep now; 0 means go on.
  uint64_t check(uint64_t wallNow, uint64_t cpuNow);
  uint64_t budgetNanos() const;

  double fraction;
  uint64_t windowNanos;

  bool operator==(const DutyCycle&) const = default;

 private:
  std::optional<uint64_t> wall0;
  uint64_t cpu0 = 0;
};

class CPUThrottle {
 public:
  // The per-thread state; touched only by its own thread.
  class Slot {
   public:
    Slot() = default;
    std::optional<DutyCycle> duty;
    int64_t generation = -1;
  };

  struct Stats {
    int64_t sleeps = 0;
    uint64_t nanos = 0;
    bool operator==(const Stats&) const = default;
  };

  // Wall time and sleeps come from clock (it must outlive the throttle); cpuNanos gives the
  // calling thread's CPU time.
  explicit CPUThrottle(base::Clock& clock = base::HostClock::shared(),
                       std::function<uint64_t()> cpuNanos = base::threadCPUNanos);

  // Absent, not a number, <= 0 or >= 1 means unthrottled; small values are raised to 0.05.
  void set(std::optional<double> fraction);
  // The fraction now in force; read by tests and diagnostics.
  std::optional<double> currentFraction() const;
  Stats stats() const;

  // Called by a vCPU thread before every guest entry. Sleeps when the thread has used its share
  // and returns the nanoseconds slept.
  uint64_t gate(Slot& slot) {
    // Inline: an unthrottled entry costs one load. A change racing with it is seen at the next.
    if (!throttled_.load(std::memory_order_acquire)) {
      slot.duty.reset();
      return 0;
    }
    return gateThrottled(slot);
  }

 private:
  uint64_t gateThrottled(Slot& slot);

  base::Clock& clock_;
  std::function<uint64_t()> cpuNanos_;

  mutable std::mutex lock_;  // guards the four fields below; never held while sleeping
  std::optional<double> fraction_;
  int64_t generation_ = 0;
  uint64_t sleptNanos_ = 0;
  int64_t sleeps_ = 0;
  // fraction_ is set, readable without the lock: an unthrottled entry costs one load.
  std::atomic<bool> throttled_{false};
};

}  // namespace davoz
