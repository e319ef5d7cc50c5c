#pragma once
// Time conversions shared by the loop's sources (internal to runloop).
#include <cmath>
#include <cstdint>

#include "base/Clock.h"

namespace runloop {

// Seconds as nanoseconds; zero, negative and NaN become 0.
inline uint64_t toNanos(double seconds) {
  return seconds > 0 ? uint64_t(std::llround(seconds * 1e9)) : 0;
}

// The host's monotonic clock, whatever clock the loop itself runs on.
inline uint64_t realNow() { return base::hostTicks(); }

}  // namespace runloop
