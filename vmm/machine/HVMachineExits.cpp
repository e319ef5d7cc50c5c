// Exit handlers: PSCI call site, trapped system registers, MMIO data aborts.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/Clock.h"

#include "base/Log.h"
#include "base/Semaphore.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/machine/SMPState.h"
#include "vmm/machine/VCPU.h"

namespace davoz {

// Asks the shared SMP state what the call means, then carries that answer out on the calling vCPU.
// An empty result means the guest got its answer in x0; cpuOff, systemOff and systemReset hand
// back a LoopEnd and leave x0 as it was.
std::optional<HVMachine::LoopEnd> HVMachine::handlePSCI(VCPU& v) {
  uint64_t x0 = getX(v, 0, "get x");
  uint64_t x1 = getX(v, 1, "get x");
  uint64_t x2 = getX(v, 2, "get x");
  uint64_t x3 = getX(v, 3, "get x");
  PSCI::Action action = smp_->callPSCI(v.index, v.epoch, x0, x1, x2, x3);
  // Bit 30 tells the 64-bit form of a function id from the 32-bit one. Setting it makes 0x84000001
  // into 0xC4000001, so one comparison keeps both forms of CPU_SUSPEND, which an idle guest calls
  // constantly, out of the trace.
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
      // vCPU 0 has no start semaphore, so target 1 uses slot 0. The target must be at least 1, or
      // the index would wrap.
      startSems_[static_cast<size_t>(action.target - 1)]->signal();
      setX(v, 0, 0, "set x");
      return std::nullopt;
    case PSCI::Action::Kind::suspend:
      // x0 is set after the wait, and the guest reads success whatever ended it: an interrupt, a
      // deadline or a kick.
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

// Emulates one trapped MRS or MSR. It leaves the PC alone, unlike handleDataAbort.
void HVMachine::handleSysreg(VCPU& v, uint32_t iss) {
  // Bits 5 to 9 hold the transfer register. With them cleared, accesses to one system register
  // through x3 (0x60) and x4 (0x80) count under the same key.
  if (xstats_) exitStats_.recordSysreg(iss & ~(0x1Fu << 5));
  const SysregEmulator::Access access = SysregEmulator::Access::decode(iss);
  sysregs_.note(access, v.index);
  const auto rt = static_cast<hv_reg_t>(HV_REG_X0 + access.rt);
  if (!access.read) {
    uint64_t value = 0;
    // Number 31 is the zero register here: a write stores 0 and a read's result is dropped.
    // HV_REG_X0 + 31 would not name a general register.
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

// The caller holds devLock_. Refreshes this vCPU's route table when needed, but answers from the
// device list itself, where the first match wins. While the build yields no table because windows
// overlap, each lookup comes through here.
MMIODevice* HVMachine::findDevice(VCPU& v, uint64_t address) {
  auto n = static_cast<int64_t>(deviceList_.size());
  const bool grown = v.routesBuiltFor != n;
  if (grown || (v.routes && v.routes->stale())) {
    v.routes = MMIORouteTable::build(deviceList_);
    // Recorded even when no table came out, so a failed build is not repeated on each access while
    // the device count stays the same.
    v.routesBuiltFor = n;
    if (grown && v.index == 0) {
      base::logInfo(base::LogTag::none,
                    base::format("[mmio yönlendirme: %lld aygıt, %s]", static_cast<long long>(n),
                                 v.routes ? "sıralı tablo" : "çakışma → doğrusal"));
    }
  }
  for (const auto& dev : deviceList_) {
    uint64_t base = dev->base();
    // Comparing the difference avoids an overflow in base + size. With base 0x1000 and size 0x200,
    // 0x11FF gives 0x1FF and matches, while 0x1200 gives 0x200 and does not.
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

// Completes one guest load or store on a device window. The PC moves last, so an exception on the
// way leaves it at the faulting instruction.
void HVMachine::handleDataAbort(VCPU& v, uint64_t syndrome, uint64_t ipa) {
  // Bit 24 (ISV) says whether the size and register fields below hold anything; without it the
  // access cannot be decoded.
  if (!(syndrome & (1u << 24))) [[unlikely]] throwNoSyndrome(ipa);
  const bool write = (syndrome >> 6) & 1;
  uint64_t offset = 0;
  // The attached device the access belongs to; the statistics count it there, as the slow path
  // (which finds only attached devices) does.
  MMIODevice* owner = nullptr;
  // A stale table (a publisher moved its windows) is rebuilt in the slow path.
  MMIODevice* dev = v.routes && !v.routes->stale() ? v.routes->find(ipa, &offset, &owner) : nullptr;
  if (!dev) [[unlikely]] {
    {
      // Held for the lookup alone: the device's own read or write runs without devLock_.
      std::lock_guard<std::mutex> lock(devLock_);
      dev = findDevice(v, ipa);
    }
    if (!dev) throwNoDevice(ipa, write);
    offset = ipa - dev->base();
    owner = dev;
  }
  // The two size bits are a power of two: 0, 1, 2 and 3 give 1, 2, 4 and 8 bytes.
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
    // Only the stored bytes reach the device: for 2 bytes the mask is 0xFFFF, so 0x12345678
    // becomes 0x5678. Eight bytes are left out because a shift by 64 is undefined.
    if (size < 8) value &= (uint64_t{1} << (8 * size)) - 1;
    dev->write(offset, size, value);
  } else if (srt != 31) {
    // The device's value goes to the register unchanged: no sign extension, no masking.
    r = hv_vcpu_set_reg(v.id, static_cast<hv_reg_t>(HV_REG_X0 + srt), dev->read(offset, size));
    if (r != HV_SUCCESS) [[unlikely]] throwX("set x", srt, r);
  }
  if (stats) [[unlikely]] {
    // The offset is worked out again from owner, because the one passed to the device is relative
    // to dev. The time includes the register transfer.
    exitStats_.recordMMIO(*owner, ipa - owner->base(), write, base::hostTicks() - t0);
  }
  uint64_t pc = 0;
  if ((r = hv_vcpu_get_reg(v.id, HV_REG_PC, &pc)) != HV_SUCCESS) [[unlikely]]
    throwRegister("get PC", r);
  // An A64 instruction is 4 bytes long; without this step the guest would repeat the same access.
  if ((r = hv_vcpu_set_reg(v.id, HV_REG_PC, pc + 4)) != HV_SUCCESS) [[unlikely]]
    throwRegister("set PC", r);
}

}  // namespace davoz
