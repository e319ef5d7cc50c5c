#include "pivla/RunnerState.h"

namespace pivla {

std::mutex machineLock;
std::shared_ptr<davoz::HVMachine> currentMachine;
std::atomic<int> sigtermCount{0};

std::shared_ptr<davoz::HVMachine> runningMachine() {
  std::lock_guard<std::mutex> lock(machineLock);
  return currentMachine;
}

}  // namespace pivla
