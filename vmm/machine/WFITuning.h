#pragma once
// The WFI wait's two tunable times of one machine: how long a vCPU spins before it sleeps and how
// long one sleep slice lasts. Made from the monitor settings ("HV_WFI_SPIN_US", "HV_WFI_POLL_US");
// the control pipe's "tune" command changes them while the machine runs, and each vCPU reads them
// at its next WFI.
//
// Threads: any thread sets them; the vCPU threads read them (relaxed atomics: each value stands
// on its own).
#include <atomic>
#include <cstdint>

namespace davoz {

class WFITuning {
 public:
  WFITuning(uint64_t spinNanos, uint64_t pollSliceNanos) : spin_(spinNanos), poll_(pollSliceNanos) {}
  WFITuning(const WFITuning&) = delete;
  WFITuning& operator=(const WFITuning&) = delete;

  uint64_t spinNanos() const { return spin_.load(std::memory_order_relaxed); }
  uint64_t pollSliceNanos() const { return poll_.load(std::memory_order_relaxed); }
  // Microseconds clamped to 50...100000.
  void setPollMicros(uint64_t micros);
  // Microseconds capped at 1000.
  void setSpinMicros(uint64_t micros);

 private:
  std::atomic<uint64_t> spin_;
  std::atomic<uint64_t> poll_;
};

}  // namespace davoz
