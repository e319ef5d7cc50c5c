#pragma once
// One millisecond of the nanosecond clocks the presenters and counters take.
#include <cstdint>

namespace davoz::vdisplaytest {

inline constexpr uint64_t ms = 1'000'000;

}  // namespace davoz::vdisplaytest
