#pragma once
// The per-vCPU record (internal to the machine core). The exit counters and the emulated system
// registers are types of their own; what is left are the platform handles, the WFI wait's state
// and the hand-over points of the pause gate and of a resume.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/hypervisor/Hypervisor.h"
#include "vmm/machine/CPUThrottle.h"
#include "vmm/machine/VCPUSnapshot.h"
#include "vmm/machine/ExitCounters.h"
#include "vmm/machine/ExitStats.h"
#include "vmm/machine/HVError.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/machine/MMIORouteTable.h"
#include "vmm/machine/MonitorSettings.h"
#include "vmm/machine/SysregEmulator.h"
#include "vmm/machine/WFIPolicy.h"

namespace davoz {

struct VCPU {
  explicit VCPU(int i) : index(i), xs(std::make_shared<ExitStats::Block>()) {}

  const int index;
  hv_vcpu_t id = 0;
  hv_vcpu_exit_t* exitInfo = nullptr;
  SysregEmulator::Store sysregStore;
  uint64_t resetSCTLR = 0;
  uint64_t redistBase = 0;
  int64_t epoch = 0;
  ExitCounters exits;
  bool vtimerMasked = false;
  WFIWaiter wfi;
  CPUThrottle::Slot throttle;
  int wfiImmediate = 0;
  std::optional<uint64_t> vtimerOffset;
  // Read by other threads (HVMachine::wfiCounts), hence atomic.
  std::atomic<int64_t> cWFISleep{0}, cWFIWake{0}, cWFINudge{0}, cWFIPoll{0};
  std::shared_ptr<ExitStats::Block> xs;  // the reporter may keep it past the vCPU
  uint64_t xWakeAt = 0;
  uint64_t xTimerDl = 0;
  std::optional<MMIORouteTable> routes;
  int64_t routesBuiltFor = -1;
  std::mutex parkedJobLock;
  std::function<void()> parkedJob;
  // Set by a resume before this vCPU is started; its thread takes it and restores itself.
  std::optional<VCPUSnapshot> restoreState;
};

// Makes the platform vCPU of a record and sets its identity, PMU and reset state; the record
// keeps nothing when this throws HVError.
void createVCPU(VCPU& v, const MonitorSettings& settings, bool gic);
// Writes a snapshot into a vCPU; must run on that vCPU's own thread. Throws HVError.
void restoreVCPU(VCPU& v, const VCPUSnapshot& snapshot, bool gic);
// Gives the calling vCPU thread its quality-of-service class from the settings.
void applyVCPUThreadQoS(MonitorSettings::VCPUQoS qos);

// Register access on the vCPU's own thread; a failure throws HVError naming the register (the
// general registers as the prefix followed by their number).
uint64_t getReg(VCPU& v, hv_reg_t reg, const char* name);
void setReg(VCPU& v, hv_reg_t reg, uint64_t value, const char* name);
uint64_t getX(VCPU& v, unsigned n, const char* prefix);
void setX(VCPU& v, unsigned n, uint64_t value, const char* prefix);
// Steps over the trapped instruction.
void advancePC(VCPU& v);

}  // namespace davoz
