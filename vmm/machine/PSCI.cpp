/*
 * Turns a guest's PSCI call into an Action without changing any state. dispatch trims the
 * arguments to the calling convention, resolves a named target through index and judges it by the
 * power states passed in. Answers that need no further work come back as a ret value; the other
 * kinds name work that the call site must carry out.
 */
#include "vmm/machine/PSCI.h"

#include <algorithm>

namespace davoz {

std::optional<PSCI::PowerState> PSCI::powerState(int raw) {
  // 0 to 2 are the PowerState enumerators, so a new state needs this bound raised.
  if (raw < 0 || raw > 2) return std::nullopt;
  return static_cast<PowerState>(raw);
}

std::string PSCI::Action::toString() const {
  switch (kind) {
    case Kind::ret: return "ret(" + std::to_string(value) + ")";
    case Kind::cpuOn:
      return "cpuOn(target: " + std::to_string(target) + ", entry: " + std::to_string(entry) +
             ", context: " + std::to_string(context) + ")";
    case Kind::cpuOff: return "cpuOff";
    case Kind::suspend: return "suspend";
    case Kind::systemOff: return "systemOff";
    case Kind::systemReset: return "systemReset";
  }
  return "";
}

std::optional<int> PSCI::index(uint64_t mpidr, int cpuCount) {
  // Aff2 is bits 16-23, Aff3 bits 32-39; bits 24-31 and 40-63 are ignored.
  if (mpidr & 0xFF'00FF'0000ULL) return std::nullopt;
  // Aff1 and Aff0 are read as one flat 16-bit index: 0x0003 is vCPU 3, while 0x0100 is index 256,
  // not the first CPU of a second cluster.
  int idx = static_cast<int>(mpidr & 0xFFFF);
  if (idx >= cpuCount) return std::nullopt;
  return idx;
}

PSCI::Action PSCI::dispatch(uint64_t fn, uint64_t x1, uint64_t x2, uint64_t x3, int caller,
                            std::span<const PowerState> states) {
  uint32_t f = static_cast<uint32_t>(fn);
  // Bit 30 marks the 64-bit convention: it is clear in cpuOn32 (0x84000003) and set in cpuOn64
  // (0xC4000003).
  if (!(f & 0x4000'0000)) {  // SMC32 convention: arguments are 32 bits wide
    x1 &= 0xFFFF'FFFF;
    x2 &= 0xFFFF'FFFF;
    x3 &= 0xFFFF'FFFF;
  }
  int count = static_cast<int>(states.size());
  switch (f) {
    case version: return Action::ret(0x10000);
    case cpuSuspend32:
    case cpuSuspend64: return Action::of(Action::Kind::suspend);
    case cpuOff:
      // vCPU 0 cannot power itself off; SMPState ties the run epoch to its run.
      if (caller == 0) return Action::ret(denied);
      return Action::of(Action::Kind::cpuOff);
    case cpuOn32:
    case cpuOn64: {
      auto target = index(x1, count);
      if (!target) return Action::ret(invalidParameters);
      switch (states[*target]) {
        case PowerState::on: return Action::ret(alreadyOn);
        case PowerState::onPending: return Action::ret(onPending);
        case PowerState::off: return Action::cpuOnAction(*target, x2, x3);
      }
      // Reached only if the state holds a value outside the enumerators.
      return Action::ret(invalidParameters);
    }
    case affinityInfo32:
    case affinityInfo64: {
      auto target = index(x1, count);
      if (x2 != 0 || !target) return Action::ret(invalidParameters);
      // The enumerator is the answer itself, so a vCPU that is off yields 1.
      return Action::ret(static_cast<int64_t>(states[*target]));
    }
    case migrateInfoType:
    case migrateInfoType64: return Action::ret(2);
    case systemOff: return Action::of(Action::Kind::systemOff);
    case systemReset: return Action::of(Action::Kind::systemReset);
    case features: {
      uint32_t q = static_cast<uint32_t>(x1);
      bool known = std::find(std::begin(supported), std::end(supported), q) != std::end(supported);
      return Action::ret(known ? success : notSupported);
    }
    default: return Action::ret(notSupported);
  }
}

}  // namespace davoz
