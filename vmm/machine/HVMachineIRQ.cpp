// Interrupt lines, the MSI frame and the WFI wait.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/Clock.h"
#include "base/Log.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/machine/SMPState.h"
#include "vmm/machine/VCPU.h"

namespace davoz {

namespace {

constexpr uint64_t kRetriggerAfterNanos = 50'000'000;

}  // namespace

void HVMachine::setSPI(uint32_t spi, bool level) {
  {
    // The line and its record change together: a retrigger between the two would raise a line
    // that the device has just lowered, and nothing would lower it again.
    std::lock_guard<std::mutex> lock(spiLock_);
    hv_return_t r = hv_gic_set_spi(spi + 32, level);
    if (r != HV_SUCCESS) throw HVError::hv("hv_gic_set_spi", r);
    if (level) {
      spiHighSince_.emplace(spi, base::ticksToNanos(base::hostTicks()));  // keeps the first time
    } else {
      spiHighSince_.erase(spi);
    }
  }
  if (level) wakeAll();
}

void HVMachine::retriggerStuckSPIs() {
  if (!settings_.spiRetrigger) return;
  std::lock_guard<std::mutex> lock(spiLock_);
  // Read under the lock that setSPI records its times under: a line raised just before would
  // otherwise look older than now and be pulsed at once.
  uint64_t now = base::ticksToNanos(base::hostTicks());
  for (auto& [spi, since] : spiHighSince_) {
    if (now - since <= kRetriggerAfterNanos) continue;
    // A level the guest has missed (for instance while it was masked) gets a fresh edge.
    hv_gic_set_spi(spi + 32, false);
    hv_gic_set_spi(spi + 32, true);
    since = now;
    spiRetriggers_ += 1;
    base::logInfo(base::LogTag::none, base::format("spi retrigger %u", spi + 32));
  }
}

void HVMachine::sendMSI(uint64_t address, uint32_t data) {
  if (!hasMSI_) return;
  std::lock_guard<std::mutex> lock(msiLock_);
  if (address == VirtMap::gicMSIDoorbell && (data & 0xFFFF'FFC0) == VirtMap::msiIntidBase) {
    hv_return_t r = hv_gic_send_msi(address, data);
    wakeAll();
    if (r != HV_SUCCESS && !msiBadLogged_) {
      msiBadLogged_ = true;
      base::logWarning(base::LogTag::none, base::format("UYARI: hv_gic_send_msi=0x%s",
                                                        hex(static_cast<uint32_t>(r)).c_str()));
    }
    if (trace_) base::logDebug(base::LogTag::none, base::format("msi intid=%u", data));
    return;
  }
  if (!msiBadLogged_) {
    msiBadLogged_ = true;
    base::logWarning(base::LogTag::none, base::format("UYARI: geçersiz MSI adres=0x%s veri=0x%s",
                                                      hex(address).c_str(), hex(data).c_str()));
  }
}

std::optional<std::string> HVMachine::msiFrameRefusal(size_t regionSize, size_t align, size_t distSize,
                                                      uint32_t first, uint32_t count) {
  if (align < 1 || VirtMap::gicMSI % align != 0) return "hizalama 0x" + hex(align);
  // The distributor must not reach the frame, nor the frame the redistributors.
  if (distSize > 0x20000 || regionSize > 0xE0000) return "bölge çakışıyor (boyut 0x" + hex(regionSize) + ")";
  if (first > VirtMap::msiIntidBase ||
      static_cast<uint64_t>(first) + count < VirtMap::msiIntidBase + VirtMap::msiIntidCount) {
    return "INTID aralığı SPI aralığı dışında (" + std::to_string(first) + "+" + std::to_string(count) + ")";
  }
  return std::nullopt;
}

bool HVMachine::configureMSIFrame(hv_gic_config_t config) {
  auto warn = [](const std::string& reason) {
    base::logWarning(base::LogTag::none, base::format("UYARI: GIC MSI kapalı: %s", reason.c_str()));
    return false;
  };
  size_t regionSize = 0, align = 0, distSize = 0;
  uint32_t first = 0, count = 0;
  if (hv_gic_get_msi_region_size(&regionSize) != HV_SUCCESS ||
      hv_gic_get_msi_region_base_alignment(&align) != HV_SUCCESS ||
      hv_gic_get_distributor_size(&distSize) != HV_SUCCESS ||
      hv_gic_get_spi_interrupt_range(&first, &count) != HV_SUCCESS) {
    return warn("parametreler okunamadı");
  }
  if (auto refusal = msiFrameRefusal(regionSize, align, distSize, first, count)) return warn(*refusal);
  if (hv_gic_config_set_msi_region_base(config, VirtMap::gicMSI) != HV_SUCCESS ||
      hv_gic_config_set_msi_interrupt_range(config, VirtMap::msiIntidBase, VirtMap::msiIntidCount) !=
          HV_SUCCESS) {
    return warn("hv_gic_config_set_msi_* başarısız");
  }
  return true;
}

uint64_t GICMSIFrame::read(uint64_t offset, int) {
  if (offset != 0x008) return 0;
  uint64_t typer = 0;
  if (hv_gic_get_msi_reg(HV_GIC_REG_GICM_TYPER, &typer) != HV_SUCCESS) return 0x0100'0040;
  return typer & 0xFFFF'FFFF;
}

void GICMSIFrame::write(uint64_t offset, int, uint64_t value) {
  if (offset != 0x040) return;
  machine_->sendMSI(VirtMap::gicMSIDoorbell, static_cast<uint32_t>(value & 0x3FF));
}

bool HVMachine::readPrivatePending(VCPU& v, bool& pending) {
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

void HVMachine::waitForInterrupt(VCPU& v) {
  using Clock = std::chrono::steady_clock;
  ExitStats::Block& xs = *v.xs;
  auto shortWait = [&] {
    xs.add(ExitStats::shortWait, 1);
    v.wfi.shortWait();
  };
  if (settings_.wfiLegacy || wfiFallback_.load(std::memory_order_relaxed)) return shortWait();
  {
    bool held;
    {
      std::lock_guard<std::mutex> lock(spiLock_);
      held = !spiHighSince_.empty();
    }
    // A line held high may need a re-trigger from vCPU 0: stay close to the guest meanwhile.
    if (held) return shortWait();
  }
  const bool multi = cpuCount_ > 1;
  if (multi) {
    for (auto& other : vcpus_) {
      if (other.get() != &v) other->wfi.nudge();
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

  const uint64_t spinNanos = wfiTuning_.spinNanos();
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
  const auto slice = std::chrono::nanoseconds(wfiTuning_.pollSliceNanos());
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
    std::lock_guard<std::mutex> lock(smp_->lock);
    if (smp_->pending || smp_->shuttingDown || smp_->epoch != v.epoch) return finish();
  }
}

}  // namespace davoz
