#include "vmm/storage/StorageSettings.h"

#include "vmm/storage/CloneWarmup.h"
#include "vmm/storage/NVMeController.h"

namespace davoz {

StorageSettings StorageSettings::fromEnvironment(const std::map<std::string, std::string>& env) {
  StorageSettings s;
  s.cloneWarmup = CloneWarmup::enabled(env);
  // Asynchronous disk I/O is on unless the variable is exactly "0".
  auto async = env.find("HV_NVME_ASYNC");
  s.asyncIO = async == env.end() || async->second != "0";
  auto queues = env.find("HV_NVME_QUEUES");
  s.nvmeQueues = NVMeController::grantedQueues(queues == env.end() ? nullptr : queues->second.c_str());
  return s;
}

}  // namespace davoz
