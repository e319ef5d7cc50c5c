#pragma once
// Everything needed to restart one vCPU after a suspend to disk: general, SIMD and system
// registers, the GIC CPU interface, the virtual timer and the monitor's own per-vCPU records.
//
// Threads: capture and writeInto call the platform's register functions, which only the vCPU's
// own thread may call.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/hypervisor/Hypervisor.h"
#include "vmm/snapshot/StateReader.h"
#include "vmm/snapshot/StateWriter.h"

namespace davoz {

struct VCPUSnapshot {
  // X0..X30, PC, FPCR, FPSR, CPSR in the platform's numbering.
  static constexpr size_t generalCount = 35;
  // Q0..Q31, each as its low then its high 64 bits.
  static constexpr size_t simdCount = 64;
  // The EL0/EL1 state a guest kernel relies on, the pointer-authentication keys, the debug
  // registers and both generic timers.
  static const std::array<hv_sys_reg_t, 60> systemRegisters;
  // The GIC CPU interface, in the order they are written back (SRE first: it decides how the
  // others are reached).
  static const std::array<hv_gic_icc_reg_t, 9> iccRegisters;

  std::vector<uint64_t> regs;
  std::vector<uint64_t> simd;
  std::map<uint16_t, uint64_t> sys;  // only the registers that could be read
  std::map<uint16_t, uint64_t> icc;  // empty without a GIC
  bool vtimerMasked = false;
  bool softMasked = false;
  uint64_t guestVirtual = 0;
  std::optional<uint64_t> resumeOffset;  // never stored; set on resume
  std::map<uint32_t, uint64_t> sysregStore;

  bool operator==(const VCPUSnapshot&) const = default;

  void encode(StateWriter& w) const;
  // SuspendError (corrupt, mismatch, truncated) for malformed bytes.
  static VCPUSnapshot decode(StateReader& r);

  // Reads the registers of the platform vCPU `id` on its own thread; `now` is the host time
  // shared by every vCPU of one suspend. softMasked and sysregStore are left for the caller.
  // Throws HVError.
  static VCPUSnapshot capture(hv_vcpu_t id, bool gic, uint64_t now);

  // Writes the registers back on the vCPU's own thread and sets the virtual timer so that the
  // guest's counter continues from guestVirtual. Returns the registers the host refused
  // ("0x<number>" or "icc 0x<number>") and the timer offset now in force. Throws HVError.
  struct Written {
    std::vector<std::string> refused;
    uint64_t vtimerOffset = 0;
  };
  Written writeInto(hv_vcpu_t id, bool gic, uint64_t now) const;
};

}  // namespace davoz
