// The WFI wait: a vCPU sleeps until an interrupt is pending for it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/Clock.h"
#include "base/Log.h"
#include "vmm/machine/VCPUExits.h"

#include "vmm/machine/HVMachine.h"
#include "vmm/machine/SMPState.h"
#include "vmm/machine/VCPUSet.h"
#include "vmm/machine/VCPU.h"

namespace davoz {

bool VCPUExits::readPrivatePending(VCPU& v, bool& pending) {
  uint64_t ispendr0 = 0, isenabler0 = 0;
  if (hv_gic_get_redistributor_reg(v.id, HV_GIC_REDISTRIBUTOR_REG_GICR_ISPENDR0, &ispendr0) !=
          HV_SUCCESS ||
      hv_gic_get_redistributor_reg(v.id, HV_GIC_REDISTRIBUTOR_REG_GICR_ISENABLER0, &isenabler0) !=
          HV_SUCCESS) {
    wfiFallback_.store(true, std::memory_order_relaxed);
    std::call_once(wfiFallbackWarning_, [] {
      base::logWarning(base::LogTag::none,
                       "UYARI: GICR_ISPENDR0 okunamadı; WFI eski 200 µs yoluna döndü");
    });
    pending = true;  // never stall the guest on a register we cannot see
    return false;
  }
  pending = WFIPolicy::hasPendingPrivate(ispendr0, isenabler0);
  return true;
}

void VCPUExits::waitForInterrupt(VCPU& v) {
  using Clock = std::chrono::steady_clock;
  ExitStats::Block& xs = *v.xs;
  auto shortWait = [&] {
    xs.add(ExitStats::shortWait, 1);
    v.wfi.shortWait();
  };
  if (m_.settings.wfiLegacy || wfiFallback_.load(std::memory_order_relaxed)) return shortWait();
  // A line held high may need a re-trigger from vCPU 0: stay close to the guest meanwhile.
  if (m_.interrupts.anyLineHeld()) return shortWait();
  const bool multi = m_.vcpus.count() > 1;
  if (multi) {
    for (int i = 0; i < m_.vcpus.count(); ++i) {
      if (i != v.index) m_.vcpus[i].wfi.nudge();
    }
  }

  // The sleep lasts until the earlier of the two timers' deadlines, however far (nothing else
  // wakes an idle vCPU but an interrupt or a request): a vCPU's timers change only on its own
  // thread, which is here.
  auto timerReg = [&](hv_sys_reg_t reg) {
    uint64_t value = 0;
    return hv_vcpu_get_sys_reg(v.id, reg, &value) == HV_SUCCESS ? value : 0;
  };
  const uint64_t vctl = timerReg(HV_SYS_REG_CNTV_CTL_EL0), vcval = timerReg(HV_SYS_REG_CNTV_CVAL_EL0);
  const uint64_t pctl = timerReg(HV_SYS_REG_CNTP_CTL_EL0), pcval = timerReg(HV_SYS_REG_CNTP_CVAL_EL0);
  if (!v.vtimerOffset) {
    uint64_t off = 0;
    if (hv_vcpu_get_vtimer_offset(v.id, &off) == HV_SUCCESS) v.vtimerOffset = off;
  }
  const uint64_t now = base::hostTicks();
  const uint64_t virtualNow = v.vtimerOffset ? now - *v.vtimerOffset : now;
  std::optional<uint64_t> physical =
      WFIPolicy::sleepNanos(WFIPolicy::timerDeadline(pctl, pcval), now, base::ticksToNanos);
  // The physical timer raises no interrupt on this platform: its deadline ends a sleep, but
  // once passed it is no reason to return at once (the guest would spin in WFI).
  if (physical == 0) physical.reset();
  const std::optional<uint64_t> budget = WFIPolicy::earlier(
      WFIPolicy::sleepNanos(WFIPolicy::timerDeadline(vctl, vcval), virtualNow, base::ticksToNanos),
      physical);
  bool immediate = budget == 0;
  // Registered before the redistributor is read: an SGI sent after the read is signalled.
  const bool notified = multi && !immediate && v.wfi.listen(v.id);
  if (!immediate) {
    bool pending;
    readPrivatePending(v, pending);
    if (pending) {
      immediate = true;
    } else {
      v.wfiImmediate = 0;
    }
  }
  if (immediate) {
    v.wfiImmediate += 1;
    xs.add(ExitStats::imm, 1);
    if (v.wfiImmediate <= WFIPolicy::maxImmediateReturns) return;
    // A guest polling with WFI while an interrupt is due: bound its spinning.
    v.wfiImmediate = 0;
    return shortWait();
  }

  const uint64_t spinNanos = m_.wfiTuning.spinNanos();
  if (multi && spinNanos > 0) {
    const uint64_t spinStart = base::hostTicks();
    const uint64_t spinEnd = now + base::nanosToTicks(std::min(budget.value_or(spinNanos), spinNanos));
    bool hit = false;
    for (;;) {
      if (v.wfi.isKicked()) {  // left for the next WFI to consume
        hit = true;
        break;
      }
      bool pending;
      if (!readPrivatePending(v, pending) || pending) {
        hit = true;
        break;
      }
      if (base::hostTicks() >= spinEnd) break;
    }
    if (xstats_) {
      xs.add(ExitStats::spinTime, base::hostTicks() - spinStart);
      if (hit) xs.add(ExitStats::spin, 1);
    }
    if (hit) return;
  }

  v.cWFISleep.fetch_add(1, std::memory_order_relaxed);
  const uint64_t t0 = xstats_ ? base::hostTicks() : 0;
  auto finish = [&] {
    if (xstats_) {
      xs.add(ExitStats::sleep, 1);
      xs.add(ExitStats::sleepTime, base::hostTicks() - t0);
    }
  };
  const auto end = budget ? Clock::now() + std::chrono::nanoseconds(*budget) : Clock::time_point::max();
  const auto slice = std::chrono::nanoseconds(m_.wfiTuning.pollSliceNanos());
  for (;;) {
    auto nowTp = Clock::now();
    if (nowTp >= end) {
      if (xstats_) {
        xs.add(ExitStats::endDeadline, 1);
        if (budget) v.xTimerDl = t0 + base::nanosToTicks(*budget);
      }
      return finish();
    }
    // Slices only find what nobody signals: an SGI from a sibling on a platform without
    // interrupt notifications.
    auto sliceEnd = multi && !notified ? std::min(nowTp + slice, end) : end;
    WFIWaiter::End how = v.wfi.sleepUntil(sliceEnd);
    if (how == WFIWaiter::End::kicked) {
      v.cWFIWake.fetch_add(1, std::memory_order_relaxed);
      if (xstats_) {
        xs.add(ExitStats::endTok, 1);
        v.xWakeAt = v.wfi.consumedKickAt();
      }
      return finish();
    }
    const bool nudged = how == WFIWaiter::End::nudged;
    if (nudged) {
      v.cWFINudge.fetch_add(1, std::memory_order_relaxed);
    } else {
      v.cWFIPoll.fetch_add(1, std::memory_order_relaxed);
    }
    bool pending;
    if (!readPrivatePending(v, pending) || pending) {
      if (xstats_) xs.add(nudged ? ExitStats::endNudge : ExitStats::endPoll, 1);
      return finish();
    }
    if (xstats_ && Clock::now() < end) xs.add(nudged ? ExitStats::idleNudge : ExitStats::idlePoll, 1);
    SMPState& smp = m_.vcpus.smp();
    std::lock_guard<std::mutex> lock(smp.lock);
    if (smp.pending || smp.shuttingDown || smp.epoch != v.epoch) return finish();
  }
}

}  // namespace davoz
