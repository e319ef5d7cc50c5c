// The exit loop and its handlers: PSCI call site, trapped system registers, MMIO data aborts.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/Clock.h"
#include "base/Log.h"
#include "base/Semaphore.h"
#include "vmm/machine/VCPUExits.h"

#include "vmm/machine/HVMachine.h"
#include "vmm/machine/SMPState.h"
#include "vmm/machine/VCPUSet.h"
#include "vmm/machine/VCPU.h"

namespace davoz {

VCPUExits::VCPUExits(const Machine& machine)
    : m_(machine),
      sample_(machine.settings.sample),
      xstats_(machine.settings.exitStats),
      trace_(machine.settings.trace),
      mmioLog_(machine.settings.mmioLog ? std::make_unique<MMIOAccessLog>(base::HostClock::shared()) : nullptr),
      sysregs_(trace_) {}

std::string VCPULoopEnd::toString() const {
  switch (kind) {
    case Kind::stop: return "stop(" + stop.toString() + ")";
    case Kind::cpuOff: return "cpuOff";
    case Kind::halted: return "halted";
  }
  return "";
}

std::optional<VCPULoopEnd> VCPUExits::handlePSCI(VCPU& v) {
  uint64_t x0 = getX(v, 0, "get x");
  uint64_t x1 = getX(v, 1, "get x");
  uint64_t x2 = getX(v, 2, "get x");
  uint64_t x3 = getX(v, 3, "get x");
  PSCI::Action action = m_.vcpus.smp().callPSCI(v.index, v.epoch, x0, x1, x2, x3);
  if (trace_ && (static_cast<uint32_t>(x0) | 0x4000'0000) != PSCI::cpuSuspend64) {
    base::logDebug(base::LogTag::none,
                   base::format("psci vCPU%d: fn=0x%s x1=0x%s -> %s", v.index, hex(x0).c_str(),
                                hex(x1).c_str(), action.toString().c_str()));
  }
  switch (action.kind) {
    case PSCI::Action::Kind::ret:
      setX(v, 0, static_cast<uint64_t>(action.value), "set x");
      return std::nullopt;
    case PSCI::Action::Kind::cpuOn:
      m_.vcpus.signalStart(action.target);
      setX(v, 0, 0, "set x");
      return std::nullopt;
    case PSCI::Action::Kind::suspend:
      waitForInterrupt(v);
      setX(v, 0, 0, "set x");
      return std::nullopt;
    case PSCI::Action::Kind::cpuOff: return VCPULoopEnd{VCPULoopEnd::Kind::cpuOff, {}};
    case PSCI::Action::Kind::systemOff:
      return VCPULoopEnd{VCPULoopEnd::Kind::stop, HVMachine::Stop::of(HVMachine::Stop::Kind::poweroff)};
    case PSCI::Action::Kind::systemReset:
      return VCPULoopEnd{VCPULoopEnd::Kind::stop, HVMachine::Stop::of(HVMachine::Stop::Kind::reset)};
  }
  return std::nullopt;
}

void VCPUExits::handleSysreg(VCPU& v, uint32_t iss) {
  if (xstats_) m_.exitStats.recordSysreg(iss & ~(0x1Fu << 5));
  const SysregEmulator::Access access = SysregEmulator::Access::decode(iss);
  sysregs_.note(access, v.index);
  const auto rt = static_cast<hv_reg_t>(HV_REG_X0 + access.rt);
  if (!access.read) {
    uint64_t value = 0;
    if (access.rt != 31) {
      hv_return_t r = hv_vcpu_get_reg(v.id, rt, &value);
      if (r != HV_SUCCESS) throw HVError::hv("sysreg Rt", r);
    }
    sysregs_.write(v.sysregStore, access, value, base::ticksToNanos(base::hostTicks()));
    return;
  }
  uint64_t value = sysregs_.read(v.sysregStore, access, base::ticksToNanos(base::hostTicks()));
  if (access.rt != 31) {
    hv_return_t r = hv_vcpu_set_reg(v.id, rt, value);
    if (r != HV_SUCCESS) throw HVError::hv("sysreg Rt", r);
  }
}

MMIODevice* VCPUExits::findDevice(VCPU& v, const MMIODeviceList::List& list, uint64_t address) {
  auto n = static_cast<int64_t>(list.size());
  const bool grown = v.routesBuiltFor != n;
  if (grown || (v.routes && v.routes->stale())) {
    v.routes = MMIORouteTable::build(list);
    v.routesBuiltFor = n;
    if (grown && v.index == 0) {
      base::logInfo(base::LogTag::none,
                    base::format("[mmio yönlendirme: %lld aygıt, %s]", static_cast<long long>(n),
                                 v.routes ? "sıralı tablo" : "çakışma → doğrusal"));
    }
  }
  for (const auto& dev : list) {
    uint64_t base = dev->base();
    if (address >= base && address - base < dev->size()) return dev.get();
  }
  return nullptr;
}

namespace {

// Failures of the data-abort path, out of line so that the path itself stays short.
[[noreturn, gnu::cold, gnu::noinline]] void throwNoSyndrome(uint64_t ipa) {
  throw HVError::guest("ISV=0: erişim ayrıştırılamadı (IPA 0x" + hex(ipa) + ")");
}

[[noreturn, gnu::cold, gnu::noinline]] void throwNoDevice(uint64_t ipa, bool write) {
  throw HVError::guest("eşlenmemiş MMIO adresi 0x" + hex(ipa) + " (" +
                       (write ? "yazma" : "okuma") + ")");
}

[[noreturn, gnu::cold, gnu::noinline]] void throwRegister(const char* name, hv_return_t r) {
  throw HVError::hv(name, r);
}

[[noreturn, gnu::cold, gnu::noinline]] void throwX(const char* prefix, unsigned n, hv_return_t r) {
  throw HVError::hv(std::string(prefix) + std::to_string(n), r);
}

// The register calls run on every exit: their failure paths (a thrown error with a built name)
// stay out of line, so that the calls themselves are a few instructions.
[[noreturn, gnu::cold, gnu::noinline]] void throwHV(const char* name, hv_return_t r) {
  throw HVError::hv(name, r);
}

[[noreturn, gnu::cold, gnu::noinline]] void throwHVRegister(const char* prefix, unsigned n,
                                                            hv_return_t r) {
  throw HVError::hv(std::string(prefix) + std::to_string(n), r);
}

}  // namespace

uint64_t getReg(VCPU& v, hv_reg_t reg, const char* name) {
  uint64_t value = 0;
  hv_return_t r = hv_vcpu_get_reg(v.id, reg, &value);
  if (r != HV_SUCCESS) [[unlikely]] throwHV(name, r);
  return value;
}

void setReg(VCPU& v, hv_reg_t reg, uint64_t value, const char* name) {
  hv_return_t r = hv_vcpu_set_reg(v.id, reg, value);
  if (r != HV_SUCCESS) [[unlikely]] throwHV(name, r);
}

uint64_t getX(VCPU& v, unsigned n, const char* prefix) {
  uint64_t value = 0;
  hv_return_t r = hv_vcpu_get_reg(v.id, static_cast<hv_reg_t>(HV_REG_X0 + n), &value);
  if (r != HV_SUCCESS) [[unlikely]] throwHVRegister(prefix, n, r);
  return value;
}

void setX(VCPU& v, unsigned n, uint64_t value, const char* prefix) {
  hv_return_t r = hv_vcpu_set_reg(v.id, static_cast<hv_reg_t>(HV_REG_X0 + n), value);
  if (r != HV_SUCCESS) [[unlikely]] throwHVRegister(prefix, n, r);
}

void advancePC(VCPU& v) {
  uint64_t pc = getReg(v, HV_REG_PC, "get PC");
  setReg(v, HV_REG_PC, pc + 4, "set PC");
}

void VCPUExits::handleDataAbort(VCPU& v, uint64_t syndrome, uint64_t ipa) {
  if (!(syndrome & (1u << 24))) [[unlikely]] throwNoSyndrome(ipa);
  const bool write = (syndrome >> 6) & 1;
  uint64_t offset = 0;
  // The attached device the access belongs to; the statistics count it there, as the slow path
  // (which finds only attached devices) does.
  MMIODevice* owner = nullptr;
  // A stale table (a publisher moved its windows) is rebuilt in the slow path.
  MMIODevice* dev = v.routes && !v.routes->stale() ? v.routes->find(ipa, &offset, &owner) : nullptr;
  if (!dev) [[unlikely]] {
    dev = m_.devices.withLocked(
        [&](const MMIODeviceList::List& list) { return findDevice(v, list, ipa); });
    if (!dev) throwNoDevice(ipa, write);
    offset = ipa - dev->base();
    owner = dev;
  }
  const int size = 1 << ((syndrome >> 22) & 3);
  const unsigned srt = (syndrome >> 16) & 0x1F;
  if (mmioLog_) [[unlikely]] {
    if (auto line = mmioLog_->note(ipa, write)) base::logDebug(base::LogTag::none, *line);
  }
  const bool stats = xstats_;
  uint64_t t0 = stats ? base::hostTicks() : 0;
  // The register calls are made here directly (not through getX/setX/advancePC in another
  // file): this is the path of every device access.
  hv_return_t r;
  if (write) {
    uint64_t value = 0;
    if (srt != 31) {
      r = hv_vcpu_get_reg(v.id, static_cast<hv_reg_t>(HV_REG_X0 + srt), &value);
      if (r != HV_SUCCESS) [[unlikely]] throwX("get x", srt, r);
    }
    if (size < 8) value &= (uint64_t{1} << (8 * size)) - 1;
    dev->write(offset, size, value);
  } else if (srt != 31) {
    // The device's value goes to the register unchanged: no sign extension, no masking.
    r = hv_vcpu_set_reg(v.id, static_cast<hv_reg_t>(HV_REG_X0 + srt), dev->read(offset, size));
    if (r != HV_SUCCESS) [[unlikely]] throwX("set x", srt, r);
  }
  if (stats) [[unlikely]] {
    m_.exitStats.recordMMIO(*owner, ipa - owner->base(), write, base::hostTicks() - t0);
  }
  uint64_t pc = 0;
  if ((r = hv_vcpu_get_reg(v.id, HV_REG_PC, &pc)) != HV_SUCCESS) [[unlikely]]
    throwRegister("get PC", r);
  if ((r = hv_vcpu_set_reg(v.id, HV_REG_PC, pc + 4)) != HV_SUCCESS) [[unlikely]]
    throwRegister("set PC", r);
}

std::optional<VCPULoopEnd> VCPUExits::checkSMPStop(VCPU& v) {
  SMPState& smp = m_.vcpus.smp();
  std::lock_guard<std::mutex> lock(smp.lock);
  if (v.index == 0) {
    if (smp.shuttingDown) return VCPULoopEnd{VCPULoopEnd::Kind::stop, HVMachine::Stop::of(HVMachine::Stop::Kind::stopped)};
    if (!smp.pending) return std::nullopt;
    SMPState::Pending p = std::move(*smp.pending);
    smp.pending.reset();
    if (p.error) throw *p.error;
    return VCPULoopEnd{VCPULoopEnd::Kind::stop, *p.stop};
  }
  if (smp.shuttingDown || smp.epoch != v.epoch || smp.pending) {
    return VCPULoopEnd{VCPULoopEnd::Kind::halted, {}};
  }
  return std::nullopt;
}

VCPULoopEnd VCPUExits::loop(VCPU& v, int64_t maxExits, bool psci) {
  if (maxExits <= 0) return VCPULoopEnd{VCPULoopEnd::Kind::stop, HVMachine::Stop::of(HVMachine::Stop::Kind::maxSteps)};
  int64_t handled = 0;
  ExitStats::Block& xs = *v.xs;
  SMPState& smp = m_.vcpus.smp();
  for (;;) {
    bool parked = m_.pauseGate.waitWhilePaused(0.05, [&] {
      std::function<void()> job;
      {
        std::lock_guard<std::mutex> lock(v.parkedJobLock);
        job.swap(v.parkedJob);
      }
      if (job) job();
      std::lock_guard<std::mutex> lock(smp.lock);
      return smp.pending.has_value() || smp.shuttingDown;
    });
    // Left a closed gate because of a machine stop: handle it instead of entering the guest.
    if (parked && m_.pauseGate.isPaused()) {
      if (auto end = checkSMPStop(v)) return *end;
    }
    m_.throttle.gate(v.throttle);

    if (v.vtimerMasked) {
      uint64_t ctl = 0;
      hv_return_t r = hv_vcpu_get_sys_reg(v.id, HV_SYS_REG_CNTV_CTL_EL0, &ctl);
      if (r != HV_SUCCESS) throw HVError::hv("CNTV_CTL", r);
      // While the timer still fires it stays masked, so the level-triggered timer does not exit
      // again before the guest has handled it.
      if ((ctl & 7) != 0b101) {
        if ((r = hv_vcpu_set_vtimer_mask(v.id, false)) != HV_SUCCESS) {
          throw HVError::hv("vtimer unmask", r);
        }
        v.vtimerMasked = false;
      }
    }

    if (xstats_) v.exits.enter(xs, base::hostTicks(), v.xWakeAt, v.xTimerDl);

    hv_return_t r = hv_vcpu_run(v.id);
    if (r != HV_SUCCESS) throw HVError::hv("hv_vcpu_run", r);
    const hv_vcpu_exit_t& exit = *v.exitInfo;

    if (xstats_) v.exits.left(xs, base::hostTicks(), exit);

    switch (exit.reason) {
      case HV_EXIT_REASON_VTIMER_ACTIVATED:
        v.exits.timer += 1;
        v.vtimerMasked = true;  // the platform masks the timer when it reports this exit
        break;
      case HV_EXIT_REASON_EXCEPTION: {
        uint64_t syndrome = exit.exception.syndrome;
        uint32_t ec = static_cast<uint32_t>((syndrome >> 26) & 0x3F);
        uint32_t iss = static_cast<uint32_t>(syndrome & 0x1FF'FFFF);
        uint64_t ipa = exit.exception.physical_address;
        switch (ec) {
          case 0x01:
            v.exits.wfi += 1;
            if (!(iss & 1)) waitForInterrupt(v);
            advancePC(v);
            break;
          case 0x16:
            v.exits.hvc += 1;
            if (!psci) {
              return VCPULoopEnd{VCPULoopEnd::Kind::stop, HVMachine::Stop::hvc(static_cast<uint16_t>(iss & 0xFFFF))};
            }
            if (auto end = handlePSCI(v)) return *end;
            break;
          case 0x17:
            if (!psci) goto unhandled;
            v.exits.hvc += 1;
            advancePC(v);
            if (auto end = handlePSCI(v)) return *end;
            break;
          case 0x18:
            handleSysreg(v, iss);
            advancePC(v);
            break;
          case 0x24:
            v.exits.mmio += 1;
            handleDataAbort(v, syndrome, ipa);
            break;
          default:
          unhandled:
            throw HVError::guest("işlenmeyen istisna (vCPU" + std::to_string(v.index) + ") EC=0x" +
                                 hex(ec) + " ISS=0x" + hex(iss) + " IPA=0x" + hex(ipa));
        }
        break;
      }
      case HV_EXIT_REASON_CANCELED:
        if (auto end = checkSMPStop(v)) return *end;
        sysregs_.fixPMUUndef(v.id, m_.memory, v.index);
        v.exits.kicks += 1;
        if (v.index == 0) m_.interrupts.retriggerStuckSPIs();
        if (sample_ && v.exits.kicks % 200 == 0) sampleDump(v);
        break;
      default:
        throw HVError::guest("beklenmeyen çıkış nedeni: " +
                             std::to_string(static_cast<int64_t>(exit.reason)));
    }
    if (++handled >= maxExits) return VCPULoopEnd{VCPULoopEnd::Kind::stop, HVMachine::Stop::of(HVMachine::Stop::Kind::maxSteps)};
  }
}

}  // namespace davoz
