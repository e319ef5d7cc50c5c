#pragma once
// Process-wide state of the runner shared by its entry, boot thread, exit path and SIGTERM
// handling. Everything here lives until the process ends.
#include <atomic>
#include <memory>
#include <mutex>

#include "vmm/machine/HVMachine.h"

namespace pivla {

// Guards currentMachine.
extern std::mutex machineLock;
// The running UEFI machine, set by the boot thread; read by the SIGTERM handling.
extern std::shared_ptr<davoz::HVMachine> currentMachine;
// SIGTERM signals seen; changed only by the one signal-handling thread.
extern std::atomic<int> sigtermCount;

std::shared_ptr<davoz::HVMachine> runningMachine();

}  // namespace pivla
