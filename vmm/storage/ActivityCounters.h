#pragma once
// Process-wide disk and network activity counters: device code bumps them on the I/O path, the
// user interface samples them and treats any change as activity. Never reset or decremented.
#include <cstdint>
#include <mutex>

namespace davoz {

class ActivityCounter {
 public:
  void bump() {
    std::lock_guard guard(lock_);
    ++count_;
  }
  uint64_t value() const {
    std::lock_guard guard(lock_);
    return count_;
  }

 private:
  mutable std::mutex lock_;
  uint64_t count_ = 0;
};

struct HVActivity {
  // Created on first use (thread-safe), alive for the process.
  static ActivityCounter& disk();
  static ActivityCounter& net();
};

}  // namespace davoz
