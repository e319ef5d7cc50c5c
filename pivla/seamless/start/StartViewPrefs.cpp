#include "pivla/seamless/start/StartViewPrefs.h"

#include <cstdio>

#include "base/Environment.h"
#include "base/Log.h"
#include "vmm/display/policies/BootSplashRules.h"
#include "vmm/seamless/CoherenceStartup.h"

namespace pivla::GuestPrefs {

using base::envValue;

bool seamlessStartWanted(const std::string& key, const Environment& environment, bool agentBridge) {
  using namespace davoz::CoherenceStartup;
  auto startView = envValue(environment, "HV_START_VIEW");
  const bool requested = wanted(startView, rememberedCoherence(key));
  if (!requested) return false;
  bool agentChannel = agentBridge && envValue(environment, "HV_AGENT") != std::optional<std::string>("0");
  auto how = support(davoz::GuestOSHint(environment), agentChannel);
  if (effectiveWanted(requested, how)) return true;
  base::logInfo(base::LogTag::seamless, base::format("açılış: Kesintisiz istendi ama konuk desteklemiyor (%s); pencere modu",
               toString(how).c_str()));
  return false;
}

}  // namespace pivla::GuestPrefs
