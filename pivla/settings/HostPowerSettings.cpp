/*
 * Gathers the host power settings, leaving the battery saver and the sleep pause to their own
 * parsers.
 */
#include "pivla/settings/HostPowerSettings.h"

#include "base/Environment.h"
#include "pivla/settings/RunSettings.h"

namespace pivla {

HostPowerSettings HostPowerSettings::fromEnvironment(const std::map<std::string, std::string>& env) {
  HostPowerSettings s;
  if (auto root = base::envValue(env, "KELTO_SYSFS_ROOT"); root && !root->empty()) s.sysRoot = *root;
  s.batterySaver = settings::readBatterySaverPolicy(env);
  // An absent variable is passed on too, so the policy's answer replaces the struct's default.
  s.pauseOnSleep = davoz::SleepPausePolicy::enabled(base::envValue(env, "HV_PAUSE_ON_SLEEP"));
  return s;
}

}  // namespace pivla
