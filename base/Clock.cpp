#include "base/Clock.h"

#include <time.h>

namespace base {

uint64_t hostTicks() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t ticksToNanos(uint64_t ticks) { return ticks; }
uint64_t nanosToTicks(uint64_t nanos) { return nanos; }

double wallSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

uint64_t threadCPUNanos() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void HostClock::sleepUntil(uint64_t nanos) {
  timespec ts{static_cast<time_t>(nanos / 1'000'000'000ull),
              static_cast<long>(nanos % 1'000'000'000ull)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
  }
}

HostClock& HostClock::shared() {
  // Never destroyed: threads that outlive static destruction (the run loop's event thread is
  // joined from another static's destructor) still read it at exit.
  static HostClock* clock = new HostClock;
  return *clock;
}

void TestClock::sleepUntil(uint64_t nanos) {
  uint64_t now = now_.load();
  if (nanos > now) {
    slept_ += nanos - now;
    now_ = nanos;
  }
}

}  // namespace base
