#pragma once
// Emulation of the system registers the platform traps to us (MSR/MRS exits): every trapped
// register reads back the last value written (RAZ until then), with the performance monitor
// registers given just enough behaviour for guests that probe them: PMCR_EL0 reports no event
// counters and ignores its reset bits, PMCCNTR_EL0 counts at 1 GHz. Also the PMU fix-up: a
// guest that took an undefined-instruction exception on a PMU access is stepped over it.
//
// One per machine; the register values live in each vCPU's Store, touched only by that vCPU's
// thread. The emulator's own state (the warnings given once, the fix-up count) is locked.
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/hypervisor/Hypervisor.h"
#include "vmm/machine/MMIODevice.h"

namespace davoz {

class SysregEmulator {
 public:
  // The fields of a trapped access (ESR_EL2 ISS for EC 0x18).
  struct Access {
    unsigned op0 = 0, op1 = 0, crn = 0, crm = 0, op2 = 0, rt = 0;
    bool read = false;
    // The register's key in a Store (and in a suspend image): the ISS with Rt and the
    // direction cleared.
    uint32_t key = 0;
    static Access decode(uint32_t iss);
    bool isPMU() const;
    bool isSGI() const;  // ICC_SGI0R/SGI1R/ASGI1R_EL1
    bool isPMCR() const { return op0 == 3 && op1 == 3 && crn == 9 && crm == 12 && op2 == 0; }
    bool isPMCCNTR() const { return op0 == 3 && op1 == 3 && crn == 9 && crm == 13 && op2 == 0; }
    // "MRS S3_3_C9_C12_0"
    std::string text() const;
  };

  // Emulated register values of one vCPU: key -> value. A flat list: few registers are trapped.
  class Store {
   public:
    Store() { entries_.reserve(64); }
    const uint64_t* find(uint32_t key) const;
    void set(uint32_t key, uint64_t value);
    const std::vector<std::pair<uint32_t, uint64_t>>& entries() const { return entries_; }
    template <typename It>
    void assign(It first, It last) {
      entries_.assign(first, last);
    }

   private:
    std::vector<std::pair<uint32_t, uint64_t>> entries_;
  };

  explicit SysregEmulator(bool trace) : trace_(trace) {}

  // A trapped MSR writing `value` (XZR reads as 0). nowNanos: the host clock.
  void write(Store& store, const Access& access, uint64_t value, uint64_t nowNanos) const;
  // A trapped MRS: the value for Rt.
  uint64_t read(const Store& store, const Access& access, uint64_t nowNanos) const;
  // The diagnostics of one trapped access: the SGI warning (once per process), and with
  // tracing every non-PMU access.
  void note(const Access& access, int vcpu);

  // Whether an instruction word is an MSR/MRS of a performance-monitor register.
  static bool isPMUSysregAccess(uint32_t word);
  // At a forced exit: when the vCPU sits at its synchronous-exception vector because a PMU
  // access was undefined, completes the access as RAZ/WI and returns to the next instruction.
  // Returns whether it did. Throws HVError when a register cannot be read or written.
  bool fixPMUUndef(hv_vcpu_t id, GuestMemory& memory, int vcpu);
  int64_t pmuFixups() const;

 private:
  const bool trace_;
  mutable std::mutex lock_;
  bool sgiWarned_ = false;
  int64_t pmuFixCount_ = 0;
};

}  // namespace davoz
