#pragma once
// The machine's SMP state: per-vCPU PSCI power state, start requests, platform identifiers,
// which vCPUs are inside their exit loop, the run epoch and a machine stop recorded by a
// secondary vCPU for vCPU 0 to act on.
//
// Every field is guarded by `lock`. The operations without "Locked" take the lock themselves;
// the others expect the caller to hold it. The fields stay reachable because the WFI wait and
// the vCPU thread body look at them inside their own critical sections.
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/hypervisor/Hypervisor.h"
#include "vmm/machine/HVError.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/machine/PSCI.h"

namespace davoz {

struct SMPState {
  struct StartRequest {
    uint64_t entry = 0;
    uint64_t context = 0;
    int64_t epoch = 0;
    bool operator==(const StartRequest&) const = default;
  };
  // A machine stop recorded by a secondary vCPU for vCPU 0 to act on.
  struct Pending {
    std::optional<HVMachine::Stop> stop;
    std::optional<HVError> error;
  };

  // vCPU 0 on, every other vCPU off.
  explicit SMPState(int count);

  // The PSCI call site: decides the caller's call against the current power states and, for an
  // accepted CPU_ON, marks the target on-pending with a start request in the caller's epoch. One
  // critical section, so two vCPUs starting the same target cannot both succeed.
  PSCI::Action callPSCI(int caller, int64_t callerEpoch, uint64_t x0, uint64_t x1, uint64_t x2,
                        uint64_t x3);
  // A resume restarting vCPU `index` in the run of `epoch`.
  void requestStart(int index, int64_t epoch);
  // Taken by vCPU `index`'s own thread: the start request when it belongs to the current run
  // and no stop is pending (the vCPU is then on and running); otherwise the request, if any, is
  // dropped and the vCPU is off.
  std::optional<StartRequest> takeStartLocked(int index);
  // The vCPU's loop ended: no longer running, powered off.
  void finishRun(int index);
  // Keeps the first stop recorded.
  void recordPending(Pending pending);

  // vCPU 0 enters its run: running, no stale stop; returns the run's epoch.
  int64_t beginBootRun();
  // vCPU 0 left its run: secondaries started in this epoch now halt.
  void endBootRun();
  // Tear-down and stopVCPUs: every loop ends and no thread waits for a start any more.
  void shutDown();

  void setId(int index, std::optional<hv_vcpu_t> id);
  std::optional<hv_vcpu_t> id(int index) const;
  std::vector<PSCI::PowerState> powerStates() const;
  std::vector<bool> runningSet() const;
  // The platform identifiers of the running vCPUs, for one hv_vcpus_exit call.
  int runningIds(std::array<hv_vcpu_t, HVMachine::maxCPUs>& out) const;
  int runningIdsLocked(std::array<hv_vcpu_t, HVMachine::maxCPUs>& out) const;
  // Whether a vCPU other than vCPU 0 runs; the locked form serves the machine's run loop, the
  // other one is for tests.
  bool secondaryRunning() const;
  bool secondaryRunningLocked() const;
  // No start is on its way and no stop pending; `running` gets the number of running vCPUs.
  bool settled(int& running) const;

  mutable std::mutex lock;
  std::vector<PSCI::PowerState> power;
  std::vector<std::optional<StartRequest>> start;
  std::vector<std::optional<hv_vcpu_t>> ids;
  std::vector<bool> running;  // fixed size: membership per vCPU index
  int64_t epoch = 0;
  std::optional<Pending> pending;
  bool shuttingDown = false;
};

}  // namespace davoz
