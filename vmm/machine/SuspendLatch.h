#pragma once
// The latch a suspend sets while it runs: the pause gate cannot be reopened meanwhile. Its lock
// guards only the flag; the gate is set under it when a suspend ends, so that no reopening
// slips between the release and the gate's own state.
#include <mutex>

#include "vmm/machine/PauseGate.h"

namespace davoz {

class SuspendLatch {
 public:
  void set(bool latched) {
    std::lock_guard<std::mutex> lock(lock_);
    latched_ = latched;
  }
  bool isSet() const {
    std::lock_guard<std::mutex> lock(lock_);
    return latched_;
  }
  // Ends a suspend: the latch opens, and the gate too when `reopen` (the guest ran before).
  void release(PauseGate& gate, bool reopen) {
    std::lock_guard<std::mutex> lock(lock_);
    latched_ = false;
    if (reopen) gate.set(false);
  }

 private:
  mutable std::mutex lock_;
  bool latched_ = false;
};

}  // namespace davoz
