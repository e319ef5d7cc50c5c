#include "vmm/machine/ExitCounters.h"

namespace davoz {

ExitStats::Kind ExitCounters::classify(const hv_vcpu_exit_t& exit) {
  switch (exit.reason) {
    case HV_EXIT_REASON_CANCELED: return ExitStats::Kind::canceled;
    case HV_EXIT_REASON_VTIMER_ACTIVATED: return ExitStats::Kind::vtimer;
    case HV_EXIT_REASON_EXCEPTION: {
      uint64_t s = exit.exception.syndrome;
      switch ((s >> 26) & 0x3F) {
        case 0x01: return (s & 1) ? ExitStats::Kind::wfe : ExitStats::Kind::wfi;
        case 0x16:
        case 0x17: return ExitStats::Kind::hvc;
        case 0x18: return ExitStats::Kind::sysreg;
        case 0x24: return ExitStats::Kind::mmio;
        default: return ExitStats::Kind::other;
      }
    }
    default: return ExitStats::Kind::other;
  }
}

void ExitCounters::enter(ExitStats::Block& xs, uint64_t now, uint64_t& wakeAt,
                         uint64_t& timerDue) {
  if (lastExitAt_) {
    int k = static_cast<int>(lastKind_);
    xs.add(ExitStats::kindCountBase + k, 1);
    xs.add(ExitStats::kindTimeBase + k, now - lastExitAt_);
  }
  if (wakeAt) {
    uint64_t lat = now - wakeAt;
    xs.add(ExitStats::wakeLatency, lat);
    xs.raise(ExitStats::wakeLatencyMax, lat);
    wakeAt = 0;
  }
  if (timerDue) {
    uint64_t late = now > timerDue ? now - timerDue : 0;
    xs.add(ExitStats::timerLate, late);
    xs.raise(ExitStats::timerLateMax, late);
    timerDue = 0;
  }
  enteredAt_ = now;
}

void ExitCounters::left(ExitStats::Block& xs, uint64_t now, const hv_vcpu_exit_t& exit) {
  lastExitAt_ = now;
  xs.add(ExitStats::run, now - enteredAt_);
  lastKind_ = classify(exit);
}

}  // namespace davoz
