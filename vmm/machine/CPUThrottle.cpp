#include "vmm/machine/CPUThrottle.h"

#include <cmath>

namespace davoz {
namespace {

// Double to u64 without the undefined behaviour of out-of-range conversions.
uint64_t saturatingU64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(v);
}

double clampFraction(double f) {
  if (std::isnan(f)) return 0.05;
  if (f > 1) return 1;
  if (f < 0.05) return 0.05;
  return f;
}

}  // namespace

DutyCycle::DutyCycle(double fraction, uint64_t windowNanos)
    : fraction(clampFraction(fraction)),
      windowNanos(windowNanos < 1'000'000 ? 1'000'000 : windowNanos) {}

uint64_t DutyCycle::budgetNanos() const {
  return saturatingU64(fraction * static_cast<double>(windowNanos));
}

uint64_t DutyCycle::check(uint64_t wallNow, uint64_t cpuNow) {
  // A clock that went back (or a slot reused by another thread) starts over without sleeping.
  if (!wall0 || wallNow < *wall0 || cpuNow < cpu0) {
    wall0 = wallNow;
    cpu0 = cpuNow;
    return 0;
  }
  uint64_t elapsed = wallNow - *wall0;
  uint64_t used = cpuNow - cpu0;
  if (used >= budgetNanos()) {
    // The wall time over which `used` is exactly the allowed share.
    uint64_t target = saturatingU64(static_cast<double>(used) / fraction);
    if (target > elapsed) {
      uint64_t sleep = target - elapsed;
      return sleep < maxSleepNanos ? sleep : maxSleepNanos;
    }
  }
  if (elapsed < windowNanos) return 0;
  wall0 = wallNow;
  cpu0 = cpuNow;
  return 0;
}

CPUThrottle::CPUThrottle(base::Clock& clock, std::function<uint64_t()> cpuNanos)
    : clock_(clock), cpuNanos_(std::move(cpuNanos)) {}

void CPUThrottle::set(std::optional<double> fraction) {
  std::optional<double> value;
  if (fraction && !std::isnan(*fraction) && *fraction > 0 && *fraction < 1) {
    value = *fraction < 0.05 ? 0.05 : *fraction;
  }
  std::lock_guard guard(lock_);
  if (value != fraction_) {
    fraction_ = value;
    ++generation_;
    throttled_.store(value.has_value(), std::memory_order_release);
  }
}

std::optional<double> CPUThrottle::currentFraction() const {
  std::lock_guard guard(lock_);
  return fraction_;
}

CPUThrottle::Stats CPUThrottle::stats() const {
  std::lock_guard guard(lock_);
  return {sleeps_, sleptNanos_};
}

uint64_t CPUThrottle::gateThrottled(Slot& slot) {
  std::optional<double> fraction;
  int64_t generation;
  {
    std::lock_guard guard(lock_);
    fraction = fraction_;
    generation = generation_;
  }
  if (!fraction) {
    slot.duty.reset();
    return 0;
  }
  if (slot.generation != generation || !slot.duty) {
    slot.duty = DutyCycle(*fraction, DutyCycle::defaultWindowNanos);
    slot.generation = generation;
  }
  uint64_t wall = clock_.nowNanos();
  uint64_t cpu = cpuNanos_();
  uint64_t sleep = slot.duty->check(wall, cpu);
  if (sleep == 0) return 0;
  clock_.sleepUntil(wall + sleep);
  std::lock_guard guard(lock_);
  ++sleeps_;
  sleptNanos_ += sleep;
  return sleep;
}

}  // namespace davoz
