#pragma once
// A machine's exit loop and its handlers (internal to the machine core): the PSCI call site,
// trapped system registers, MMIO data aborts, the WFI wait and the sampled dump. One per
// machine; every call runs on the exiting vCPU's own thread. It reaches the machine's SMP
// state, devices, gates and interrupt lines as a friend, and owns what only exits use: the
// system-register emulation, the MMIO access log and the WFI fallback.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vmm/machine/HVMachine.h"
#include "vmm/machine/MMIOAccessLog.h"
#include "vmm/machine/SysregEmulator.h"

namespace davoz {

struct VCPU;

// How one exit loop ended.
struct VCPULoopEnd {
  enum class Kind { stop, cpuOff, halted };
  Kind kind = Kind::halted;
  MachineStop stop;
  bool operator==(const VCPULoopEnd&) const = default;
  std::string toString() const;
};

class VCPUExits {
 public:
  explicit VCPUExits(HVMachine& machine);
  VCPUExits(const VCPUExits&) = delete;
  VCPUExits& operator=(const VCPUExits&) = delete;

  // Enters the guest and handles its exits until a stop, CPU_OFF, a halt or `maxExits` exits.
  VCPULoopEnd loop(VCPU& v, int64_t maxExits, bool psci);
  int64_t pmuFixups() const { return sysregs_.pmuFixups(); }

 private:
  std::optional<VCPULoopEnd> checkSMPStop(VCPU& v);
  std::optional<VCPULoopEnd> handlePSCI(VCPU& v);
  void handleSysreg(VCPU& v, uint32_t iss);
  void handleDataAbort(VCPU& v, uint64_t syndrome, uint64_t ipa);
  MMIODevice* findDevice(VCPU& v, uint64_t address);
  void waitForInterrupt(VCPU& v);
  bool readPrivatePending(VCPU& v, bool& pending);
  void sampleDump(VCPU& v);

  HVMachine& m_;
  // Read once: the data-abort and WFI paths run on every device access and every idle wait.
  const bool sample_;
  const bool xstats_;
  const bool trace_;
  // Only with "HV_MMIOLOG" on.
  const std::unique_ptr<MMIOAccessLog> mmioLog_;
  SysregEmulator sysregs_;
  // Set for the rest of the run the first time a redistributor register cannot be read: every
  // later WFI then takes the short wait.
  std::atomic<bool> wfiFallback_{false};
  std::once_flag wfiFallbackWarning_;
};

}  // namespace davoz
