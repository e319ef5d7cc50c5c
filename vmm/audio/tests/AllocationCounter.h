#pragma once
// Counts heap allocations made on a thread while it is armed (this test binary replaces the
// global operator new). The audio stand-in's real-time hook arms the render and capture threads
// around every callback. Under ThreadSanitizer, whose runtime keeps the allocation functions,
// nothing is counted and allocationCounterAvailable() is false.
#include <cstdint>

namespace davoz::testing {

bool allocationCounterAvailable();
void armAllocationCounter(bool armed);
int64_t armedAllocations();
void resetArmedAllocations();

}  // namespace davoz::testing
