#pragma once
// Host time. The host tick clock is CLOCK_MONOTONIC in nanoseconds with a 1:1 timebase, so
// ticks and nanoseconds are the same number. Code that decides by time takes a Clock so tests
// can advance a TestClock by hand instead of sleeping.
#include <atomic>
#include <cstdint>

namespace base {

// Monotonic host ticks (nanoseconds).
uint64_t hostTicks();
uint64_t ticksToNanos(uint64_t ticks);
uint64_t nanosToTicks(uint64_t nanos);
// Wall-clock seconds since 1970.
double wallSeconds();
// CPU time consumed by the calling thread, in nanoseconds.
uint64_t threadCPUNanos();

class Clock {
 public:
  virtual ~Clock() = default;
  virtual uint64_t nowNanos() = 0;
  // Waits until the given clock time; a test clock returns at once after advancing itself.
  virtual void sleepUntil(uint64_t nanos) = 0;
  double nowSeconds() { return static_cast<double>(nowNanos()) / 1e9; }
};

class HostClock final : public Clock {
 public:
  uint64_t nowNanos() override { return hostTicks(); }
  void sleepUntil(uint64_t nanos) override;
  static HostClock& shared();
};

// A clock that moves only when told to. sleepUntil advances it to the deadline and records
// the total slept, so sleeping code can be tested without waiting.
class TestClock final : public Clock {
 public:
  explicit TestClock(uint64_t start = 1'000'000'000) : now_(start) {}
  uint64_t nowNanos() override { return now_.load(); }
  void sleepUntil(uint64_t nanos) override;
  void advance(uint64_t nanos) { now_ += nanos; }
  void set(uint64_t nanos) { now_ = nanos; }
  uint64_t sleptNanos() const { return slept_.load(); }

 private:
  std::atomic<uint64_t> now_;
  std::atomic<uint64_t> slept_{0};
};

}  // namespace base
