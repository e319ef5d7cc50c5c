#pragma once
// A machine's exit loop and its handlers (internal to the machine core): the PSCI call site,
// trapped system registers, MMIO data aborts, the WFI wait and the sampled dump. One per
// machine; every call runs on the exiting vCPU's own thread. It reaches the parts of the machine
// it is made with (Machine below) and owns what only exits use: the system-register emulation,
// the MMIO access log and the WFI fallback.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vmm/machine/CPUThrottle.h"
#include "vmm/machine/ExitStats.h"
#include "vmm/machine/InterruptLines.h"
#include "vmm/machine/MachineStop.h"
#include "vmm/machine/MMIOAccessLog.h"
#include "vmm/machine/MMIODeviceList.h"
#include "vmm/machine/MonitorSettings.h"
#include "vmm/machine/PauseGate.h"
#include "vmm/machine/SysregEmulator.h"
#include "vmm/machine/VCPUSet.h"
#include "vmm/machine/WFITuning.h"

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
  // What the exit loop reaches of its machine; the machine owns every part and keeps it for as
  // long as the loop lives.
  struct Machine {
    const MonitorSettings& settings;
    bool gic;
    GuestMemory& memory;        // the dump and the PMU fix-up read guest RAM
    VCPUSet& vcpus;             // SMP state, start signals, the other vCPUs' WFI nudges
    MMIODeviceList& devices;    // the data-abort slow path and the route tables
    PauseGate& pauseGate;
    CPUThrottle& throttle;
    InterruptLines& interrupts; // held lines and their re-trigger on vCPU 0
    WFITuning& wfiTuning;
    ExitStats& exitStats;
  };

  explicit VCPUExits(const Machine& machine);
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
  MMIODevice* findDevice(VCPU& v, const MMIODeviceList::List& list, uint64_t address);
  void waitForInterrupt(VCPU& v);
  bool readPrivatePending(VCPU& v, bool& pending);
  void sampleDump(VCPU& v);

  const Machine m_;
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
