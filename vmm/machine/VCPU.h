#pragma once
// The per-vCPU record and the machine's SMP state (internal to the machine core).
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/hypervisor/Hypervisor.h"
#include "vmm/machine/CPUThrottle.h"
#include "vmm/machine/VCPUSnapshot.h"
#include "vmm/machine/ExitStats.h"
#include "vmm/machine/HVError.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/machine/MMIORouteTable.h"
#include "vmm/machine/PSCI.h"
#include "vmm/machine/WFIPolicy.h"

namespace davoz {

struct VCPU {
  explicit VCPU(int i) : index(i), xs(std::make_shared<ExitStats::Block>()) {
    sysregStore.reserve(64);
  }

  const int index;
  hv_vcpu_t id = 0;
  hv_vcpu_exit_t* exitInfo = nullptr;
  // Emulated system registers: key -> value. A flat list: few registers are ever trapped.
  std::vector<std::pair<uint32_t, uint64_t>> sysregStore;
  uint64_t resetSCTLR = 0;
  uint64_t redistBase = 0;
  int64_t epoch = 0;
  int64_t cWFI = 0, cMMIO = 0, cTimer = 0, cHVC = 0, kicks = 0;
  bool vtimerMasked = false;
  WFIWaiter wfi;
  CPUThrottle::Slot throttle;
  int wfiImmediate = 0;
  std::optional<uint64_t> vtimerOffset;
  // Read by other threads (HVMachine::wfiCounts), hence atomic.
  std::atomic<int64_t> cWFISleep{0}, cWFIWake{0}, cWFINudge{0}, cWFIPoll{0};
  std::shared_ptr<ExitStats::Block> xs;  // the reporter may keep it past the vCPU
  ExitStats::Kind xKind = ExitStats::Kind::other;
  uint64_t xT = 0;
  uint64_t xWakeAt = 0;
  uint64_t xTimerDl = 0;
  std::optional<MMIORouteTable> routes;
  int64_t routesBuiltFor = -1;
  std::mutex parkedJobLock;
  std::function<void()> parkedJob;
  // Set by a resume before this vCPU is started; its thread takes it and restores itself.
  std::optional<VCPUSnapshot> restoreState;

  uint64_t* sysreg(uint32_t key) {
    for (auto& [k, v] : sysregStore) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  void setSysreg(uint32_t key, uint64_t value) {
    if (auto* p = sysreg(key)) {
      *p = value;
    } else {
      sysregStore.emplace_back(key, value);
    }
  }
};

// Where a secondary vCPU thread reports a failed set-up to the creating thread.
struct HVMachine::ErrorBox {
  std::optional<HVError> error;
};

struct SMPState {
  struct StartRequest {
    uint64_t entry;
    uint64_t context;
    int64_t epoch;
  };
  // A machine stop recorded by a secondary vCPU for vCPU 0 to act on.
  struct Pending {
    std::optional<HVMachine::Stop> stop;
    std::optional<HVError> error;
  };

  explicit SMPState(int count)
      : power(static_cast<size_t>(count), PSCI::PowerState::off),
        start(static_cast<size_t>(count)),
        ids(static_cast<size_t>(count)),
        running(static_cast<size_t>(count), false) {
    power[0] = PSCI::PowerState::on;
  }

  std::mutex lock;
  std::vector<PSCI::PowerState> power;
  std::vector<std::optional<StartRequest>> start;
  std::vector<std::optional<hv_vcpu_t>> ids;
  std::vector<bool> running;  // fixed size: membership per vCPU index
  int64_t epoch = 0;
  std::optional<Pending> pending;
  bool shuttingDown = false;

  // The platform identifiers of the running vCPUs; the caller holds the lock.
  int runningIdsLocked(std::array<hv_vcpu_t, HVMachine::maxCPUs>& out) const {
    int n = 0;
    for (size_t i = 0; i < running.size(); ++i) {
      if (running[i] && ids[i]) out[static_cast<size_t>(n++)] = *ids[i];
    }
    return n;
  }
  bool secondaryRunningLocked() const {
    for (size_t i = 1; i < running.size(); ++i) {
      if (running[i]) return true;
    }
    return false;
  }
};

}  // namespace davoz
