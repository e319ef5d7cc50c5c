// Exit handlers: PSCI call site, trapped system registers, MMIO data aborts, PMU fix-up.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "base/Clock.h"

#include "vmm/machine/HVMachine.h"
#include "vmm/machine/MonitorSettings.h"
#include "vmm/machine/VCPU.h"

namespace davoz {
namespace {

// Process-wide access log ("HV_MMIOLOG" = "1").
struct MMIOLog {
  std::mutex lock;
  std::unordered_map<std::string, uint64_t> counts;
  uint64_t lastReport = base::hostTicks();
};

void logMMIO(uint64_t ipa, bool write) {
  static MMIOLog* log = new MMIOLog;
  std::lock_guard<std::mutex> lock(log->lock);
  log->counts[std::string(write ? "W " : "R ") + hex(ipa)] += 1;
  uint64_t now = base::hostTicks();
  if (now - log->lastReport <= 2'000'000'000ULL) return;
  log->lastReport = now;
  std::vector<std::pair<std::string, uint64_t>> entries(log->counts.begin(), log->counts.end());
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string line = "mmio:";
  for (size_t i = 0; i < entries.size() && i < 8; ++i) {
    line += " " + entries[i].first + "=" + std::to_string(entries[i].second);
  }
  std::fprintf(stderr, "%s\n", line.c_str());
  log->counts.clear();
}

std::mutex sgiWarnLock;
bool sgiWarned = false;

struct SysregFields {
  unsigned op0, op1, crn, crm, op2, rt;
  bool read;
};

SysregFields decodeSysreg(uint32_t iss) {
  return {(iss >> 20) & 3, (iss >> 14) & 7, (iss >> 10) & 0xF, (iss >> 1) & 0xF,
          (iss >> 17) & 7, (iss >> 5) & 0x1F, (iss & 1) != 0};
}

}  // namespace

std::optional<HVMachine::LoopEnd> HVMachine::handlePSCI(VCPU& v) {
  uint64_t x0 = getX(v, 0, "get x");
  uint64_t x1 = getX(v, 1, "get x");
  uint64_t x2 = getX(v, 2, "get x");
  uint64_t x3 = getX(v, 3, "get x");
  PSCI::Action action;
  {
    std::lock_guard<std::mutex> lock(smp_->lock);
    action = PSCI::dispatch(x0, x1, x2, x3, v.index, smp_->power);
    if (action.kind == PSCI::Action::Kind::cpuOn) {
      auto t = static_cast<size_t>(action.target);
      smp_->power[t] = PSCI::PowerState::onPending;
      smp_->start[t] = SMPState::StartRequest{action.entry, action.context, v.epoch};
    }
  }
  if (trace_ && (static_cast<uint32_t>(x0) | 0x4000'0000) != PSCI::cpuSuspend64) {
    std::fprintf(stderr, "psci vCPU%d: fn=0x%s x1=0x%s -> %s\n", v.index, hex(x0).c_str(),
                 hex(x1).c_str(), action.toString().c_str());
  }
  switch (action.kind) {
    case PSCI::Action::Kind::ret:
      setX(v, 0, static_cast<uint64_t>(action.value), "set x");
      return std::nullopt;
    case PSCI::Action::Kind::cpuOn:
      startSems_[static_cast<size_t>(action.target - 1)]->signal();
      setX(v, 0, 0, "set x");
      return std::nullopt;
    case PSCI::Action::Kind::suspend:
      waitForInterrupt(v);
      setX(v, 0, 0, "set x");
      return std::nullopt;
    case PSCI::Action::Kind::cpuOff: return LoopEnd{LoopEnd::Kind::cpuOff, {}};
    case PSCI::Action::Kind::systemOff:
      return LoopEnd{LoopEnd::Kind::stop, Stop::of(Stop::Kind::poweroff)};
    case PSCI::Action::Kind::systemReset:
      return LoopEnd{LoopEnd::Kind::stop, Stop::of(Stop::Kind::reset)};
  }
  return std::nullopt;
}

void HVMachine::handleSysreg(VCPU& v, uint32_t iss) {
  if (xstats_) ExitStats::recordSysreg(iss & ~(0x1Fu << 5));
  SysregFields f = decodeSysreg(iss);
  bool pmu = (f.op0 == 3 && f.op1 == 3 && f.crn == 9) ||
             (f.op0 == 3 && f.op1 == 3 && f.crn == 14 && f.crm >= 8) ||
             (f.op0 == 3 && f.op1 == 0 && f.crn == 9 && f.crm == 14);
  bool sgi = f.op0 == 3 && f.op1 == 0 && f.crn == 12 && f.crm == 11 && f.op2 >= 5;
  if (sgi) {
    // These belong to the in-kernel GIC; trapping here means IPIs are not delivered.
    bool print = trace_;
    {
      std::lock_guard<std::mutex> lock(sgiWarnLock);
      if (!sgiWarned) {
        sgiWarned = true;
        print = true;
      }
    }
    if (print) {
      std::fprintf(stderr,
                   "UYARI: ICC_SGI*R_EL1 tuzağı vCPU%d'den bize düştü (op2=%u); IPI'ler çekirdek "
                   "içi GIC'e gitmiyor\n",
                   v.index, f.op2);
    }
  }
  if (!pmu && trace_) {
    std::fprintf(stderr, "sysreg taklit (RAZ/WI): %s S%u_%u_C%u_C%u_%u\n", f.read ? "MRS" : "MSR",
                 f.op0, f.op1, f.crn, f.crm, f.op2);
  }
  const uint32_t key = iss & 0xFFFF'FC1E;
  const bool isPMCR = f.op0 == 3 && f.op1 == 3 && f.crn == 9 && f.crm == 12 && f.op2 == 0;
  const bool isPMCCNTR = f.op0 == 3 && f.op1 == 3 && f.crn == 9 && f.crm == 13 && f.op2 == 0;
  if (!f.read) {
    uint64_t value = 0;
    if (f.rt != 31) {
      hv_return_t r = hv_vcpu_get_reg(v.id, static_cast<hv_reg_t>(HV_REG_X0 + f.rt), &value);
      if (r != HV_SUCCESS) throw HVError::hv("sysreg Rt", r);
    }
    if (isPMCR) value &= ~0b110ULL;  // P and C reset the counters; nothing to reset here
    if (isPMCCNTR) v.setSysreg(key ^ 0x8000'0000, base::ticksToNanos(base::hostTicks()));
    v.setSysreg(key, value);
    return;
  }
  uint64_t* stored = v.sysreg(key);
  uint64_t value = stored ? *stored : 0;
  if (isPMCR) value &= 0x7F;  // no event counters
  if (isPMCCNTR) {
    // The cycle counter runs at 1 GHz from the last value written.
    uint64_t* since = v.sysreg(key ^ 0x8000'0000);
    value += base::ticksToNanos(base::hostTicks()) - (since ? *since : 0);
  }
  if (f.rt != 31) {
    hv_return_t r = hv_vcpu_set_reg(v.id, static_cast<hv_reg_t>(HV_REG_X0 + f.rt), value);
    if (r != HV_SUCCESS) throw HVError::hv("sysreg Rt", r);
  }
}

MMIODevice* HVMachine::findDevice(VCPU& v, uint64_t address) {
  auto n = static_cast<int64_t>(deviceList_.size());
  const bool grown = v.routesBuiltFor != n;
  if (grown || (v.routes && v.routes->stale())) {
    v.routes = MMIORouteTable::build(deviceList_);
    v.routesBuiltFor = n;
    if (grown && v.index == 0) {
      std::fprintf(stderr, "[mmio yönlendirme: %lld aygıt, %s]\n", static_cast<long long>(n),
                   v.routes ? "sıralı tablo" : "çakışma → doğrusal");
    }
  }
  for (const auto& dev : deviceList_) {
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

}  // namespace

void HVMachine::handleDataAbort(VCPU& v, uint64_t syndrome, uint64_t ipa) {
  if (!(syndrome & (1u << 24))) [[unlikely]] throwNoSyndrome(ipa);
  const bool write = (syndrome >> 6) & 1;
  uint64_t offset = 0;
  // A stale table (a publisher moved its windows) is rebuilt in the slow path.
  MMIODevice* dev = v.routes && !v.routes->stale() ? v.routes->find(ipa, &offset) : nullptr;
  if (!dev) [[unlikely]] {
    {
      std::lock_guard<std::mutex> lock(devLock_);
      dev = findDevice(v, ipa);
    }
    if (!dev) throwNoDevice(ipa, write);
    offset = ipa - dev->base();
  }
  const int size = 1 << ((syndrome >> 22) & 3);
  const unsigned srt = (syndrome >> 16) & 0x1F;
  if (mmioLog_) [[unlikely]] logMMIO(ipa, write);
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
  if (stats) [[unlikely]] ExitStats::recordMMIO(*dev, offset, write, base::hostTicks() - t0);
  uint64_t pc = 0;
  if ((r = hv_vcpu_get_reg(v.id, HV_REG_PC, &pc)) != HV_SUCCESS) [[unlikely]]
    throwRegister("get PC", r);
  if ((r = hv_vcpu_set_reg(v.id, HV_REG_PC, pc + 4)) != HV_SUCCESS) [[unlikely]]
    throwRegister("set PC", r);
}

bool HVMachine::isPMUSysregAccess(uint32_t w) {
  if ((w & 0xFFD0'0000) != 0xD510'0000) return false;  // MSR/MRS of a system register
  if (((w >> 19) & 3) != 3) return false;               // Op0 = 3
  unsigned op1 = (w >> 16) & 7, crn = (w >> 12) & 0xF;
  if (op1 == 3 && crn == 9) return true;
  if (op1 == 3 && crn == 14 && (w & (1u << 11))) return true;
  return ((w >> 8) & 0x7FF) == 0x09E;
}

void HVMachine::fixPMUUndef(VCPU& v) {
  uint64_t pc = getReg(v, HV_REG_PC, "get PC");
  uint64_t vbar = 0, esr = 0, elr = 0, spsr = 0;
  hv_return_t r;
  if ((r = hv_vcpu_get_sys_reg(v.id, HV_SYS_REG_VBAR_EL1, &vbar)) != HV_SUCCESS) {
    throw HVError::hv("get VBAR", r);
  }
  if (pc != vbar + 0x200) return;  // synchronous exception from the current level, SP_ELx
  if ((r = hv_vcpu_get_sys_reg(v.id, HV_SYS_REG_ESR_EL1, &esr)) != HV_SUCCESS) {
    throw HVError::hv("get ESR", r);
  }
  if (((esr >> 26) & 0x3F) != 0) return;  // not an undefined instruction
  if ((r = hv_vcpu_get_sys_reg(v.id, HV_SYS_REG_ELR_EL1, &elr)) != HV_SUCCESS) {
    throw HVError::hv("get ELR", r);
  }
  // ELR_EL1 is taken as a guest-physical address: the fix-up serves guests running identity
  // mapped at that point, and anything else simply does not match.
  auto p = hostPointer(elr, 4);
  if (!p) return;
  uint32_t word = static_cast<uint32_t>((*p)[0]) | static_cast<uint32_t>((*p)[1]) << 8 |
                  static_cast<uint32_t>((*p)[2]) << 16 | static_cast<uint32_t>((*p)[3]) << 24;
  if (!isPMUSysregAccess(word)) return;
  unsigned rt = word & 0x1F;
  if ((word & (1u << 21)) && rt != 31) {
    if ((r = hv_vcpu_set_reg(v.id, static_cast<hv_reg_t>(HV_REG_X0 + rt), 0)) != HV_SUCCESS) {
      throw HVError::hv("set Xt", r);
    }
  }
  if ((r = hv_vcpu_get_sys_reg(v.id, HV_SYS_REG_SPSR_EL1, &spsr)) != HV_SUCCESS) {
    throw HVError::hv("get SPSR", r);
  }
  setReg(v, HV_REG_CPSR, spsr, "set CPSR");
  setReg(v, HV_REG_PC, elr + 4, "set PC");
  int64_t n;
  {
    std::lock_guard<std::mutex> lock(pmuFixLock_);
    n = ++pmuFixCount_;
  }
  if (n == 1 || n == 10 || n == 100 || n == 1000) {
    std::fprintf(stderr, "[pmu] UNDEF düzeltmesi #%lld (vCPU%d)\n", static_cast<long long>(n), v.index);
  }
  if (trace_) {
    std::fprintf(stderr, "pmu taklit (vCPU%d): insn=%s @%s\n", v.index, hex(word).c_str(),
                 hex(elr).c_str());
  }
}

}  // namespace davoz
