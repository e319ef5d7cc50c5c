/*
 * Decides whether a launch enters seamless mode, from the wish first and the guest's abilities
 * second.
 */
#include "pivla/seamless/start/StartViewPrefs.h"

#include <cstdio>

#include "base/Log.h"
#include "vmm/display/policies/BootSplashRules.h"
#include "vmm/seamless/CoherenceStartup.h"

namespace pivla::GuestPrefs {

bool seamlessStartWanted(const std::string& key, const WindowSettings& settings, bool agentBridge) {
  using namespace davoz::CoherenceStartup;
  const bool requested = wanted(settings.startView, rememberedCoherence(key));
  if (!requested) return false;
  // Both are needed: a bridge in this run and the channel enabled in the settings.
  const bool agentChannel = agentBridge && settings.seamless.agentChannel;
  auto how = support(settings.guest, agentChannel);
  // Only a wish the guest cannot meet reaches the log below; an unrequested start has returned
  // silently above.
  if (effectiveWanted(requested, how)) return true;
  base::logInfo(base::LogTag::seamless, base::format("açılış: Kesintisiz istendi ama konuk desteklemiyor (%s); pencere modu",
               toString(how).c_str()));
  return false;
}

}  // namespace pivla::GuestPrefs
