#pragma once
// Process-wide disk and network activity counters: device code bumps them on the I/O path, the
// user interface samples them and treats any change as activity. Never reset or decremented.
#include <atomic>
#include <cstdint>

namespace davoz {

// Bumped on every doorbell and completion: a relaxed atomic, since readers only compare
// samples and nothing else is ordered by it.
class ActivityCounter {
 public:
  void bump() { count_.fetch_add(1, std::memory_order_relaxed); }
  uint64_t value() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> count_{0};
};

struct HVActivity {
  // Created on first use (thread-safe), alive for the process.
  static ActivityCounter& disk();
  static ActivityCounter& net();
};

}  // namespace davoz
