#pragma once
// Suspend of a running machine to disk and its resume in a new process. A view of the machine it
// is made with: it keeps no state of its own, so callers make one where they need it. Beyond the
// machine's public calls it reaches the vCPU records, the suspend latch and guest RAM
// (HVMachine::suspendAccess).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vmm/machine/HVMachine.h"
#include "vmm/machine/MachineStop.h"
#include "vmm/machine/SuspendImage.h"

namespace davoz {

class MMIODevice;
class Snapshotable;
struct VCPUSnapshot;

class MachineSuspend {
 public:
  explicit MachineSuspend(HVMachine& machine) : machine_(machine), access_(machine.suspendAccess()) {}

  struct Result {
    int64_t stateBytes = 0;  // length of state.bin
    int64_t ramBytes = 0;    // RAM data actually written to ram.bin
  };
  // Why the machine cannot be suspended now, in device-list order; empty when it can.
  std::vector<std::string> blockers() const;
  // The identity a resume must match: RAM, vCPUs, GIC, MSI, the devices and the caller's text.
  std::string topology(const std::string& extraTopology) const;
  // The caller's own files of an image (name and contents), asked for once the devices are
  // quiesced and written into the folder before it takes the target's name; may throw
  // SuspendError to fail the suspend.
  using SideFiles = std::function<std::vector<std::pair<std::string, std::string>>()>;
  // Main thread, while the vCPUs run. Throws SuspendError, HVError or a file-system error; a
  // failure leaves the guest running (or paused, if it was) and no directory behind.
  Result suspend(const std::string& directory, const std::string& extraTopology,
                 const std::string& info, const SideFiles& sideFiles = {});
  // Parks every running vCPU at the pause gate or throws SuspendError::refused.
  void stopCPUs(double timeout);
  static SuspendImage loadImage(const std::string& directory);
  // On the thread that will run vCPU 0, with a fresh machine of the same configuration whose
  // vCPUs have not run. Returns when the machine stops.
  MachineStop resume(const std::string& directory, const SuspendImage& image,
                         const std::string& extraTopology, int64_t maxExits,
                         const std::function<void()>& onLoaded);

 private:
  struct Entry {
    std::string tag;
    std::shared_ptr<MMIODevice> device;
    Snapshotable* snapshotable;
  };
  std::vector<Entry> entries(std::vector<std::string>* blockers) const;
  void release(bool wasPaused);
  std::vector<std::optional<VCPUSnapshot>> captureVCPUs(double timeout);
  Result writeImage(const std::string& directory, const std::string& extraTopology,
                    const std::string& info, uint64_t startNanos, const SideFiles& sideFiles);

  HVMachine& machine_;
  const HVMachine::SuspendAccess access_;
};

}  // namespace davoz
