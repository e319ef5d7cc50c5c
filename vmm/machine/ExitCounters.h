#pragma once
// One vCPU's exit counters: how many exits of each handled kind it took (read by the
// diagnostic dump), and with exit statistics on, the accounting around each guest entry: time
// in the guest, handling time per exit kind, wake latency and timer lateness, into the vCPU's
// statistics block. Touched only by the vCPU's own thread.
#include <cstdint>

#include "platform/hypervisor/Hypervisor.h"
#include "vmm/machine/ExitStats.h"

namespace davoz {

class ExitCounters {
 public:
  // WFI/WFE exits, data aborts, virtual-timer exits, HVC/SMC calls, forced exits.
  int64_t wfi = 0, mmio = 0, timer = 0, hvc = 0, kicks = 0;

  static ExitStats::Kind classify(const hv_vcpu_exit_t& exit);

  // Before entering the guest (absolute clock ticks): charges the handling of the previous exit
  // to its kind, and a wake token's latency or a timer's lateness the last WFI left behind
  // (`wakeAt`, `timerDue`: zero when none; both are consumed).
  void enter(ExitStats::Block& xs, uint64_t now, uint64_t& wakeAt, uint64_t& timerDue);
  // Back from the guest: charges the time since `enter` to the guest and notes the exit's kind.
  void left(ExitStats::Block& xs, uint64_t now, const hv_vcpu_exit_t& exit);

 private:
  ExitStats::Kind lastKind_ = ExitStats::Kind::other;
  uint64_t lastExitAt_ = 0;  // zero before the first exit
  uint64_t enteredAt_ = 0;
};

}  // namespace davoz
