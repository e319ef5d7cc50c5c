#pragma once
// What the host power observers read of the runner's settings, read once where the runner reads
// its environment: the power-supply tree's root, the battery saver and whether the guest pauses
// while the host sleeps.
#include <map>
#include <optional>
#include <string>

#include "vmm/runner/BatterySaver.h"
#include "vmm/runner/PausePolicies.h"

namespace pivla {

struct HostPowerSettings {
  // KELTO_SYSFS_ROOT when not empty: the tree the power sources are read under instead of
  // "/sys" (tests).
  std::optional<std::string> sysRoot;
  // HV_BATTERY_SAVER and its relatives.
  davoz::BatterySaverPolicy batterySaver;
  // HV_PAUSE_ON_SLEEP: on unless it switches the pause off.
  bool pauseOnSleep = true;

  bool operator==(const HostPowerSettings&) const = default;

  static HostPowerSettings fromEnvironment(const std::map<std::string, std::string>& env);
};

}  // namespace pivla
