#pragma once
// Where the device tests put guest RAM.
#include <cstdint>

namespace davoz::virtiotest {

inline constexpr uint64_t kRAM = 0x4000'0000;

}  // namespace davoz::virtiotest
