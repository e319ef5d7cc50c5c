#include "pivla/seamless/start/StartViewPrefs.h"

#include <cstdio>

#include "platform/defaults/UserDefaults.h"
#include "vmm/display/policies/BootSplashRules.h"
#include "vmm/seamless/CoherenceStartup.h"

namespace pivla::GuestPrefs {

namespace {

std::string rememberedKey(const std::string& key) { return "pivla.viewMode." + key + ".coherence"; }

std::optional<std::string> envValue(const Environment& env, const char* name) {
  auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

}  // namespace

bool rememberedCoherence(const std::string& key) {
  auto value = UserDefaults::standard()->objectForKey(rememberedKey(key));
  return value && value->is_boolean() && value->get<bool>();
}

void setRememberedCoherence(bool on, const std::string& key) {
  UserDefaults::standard()->set(on, rememberedKey(key));
}

bool seamlessStartWanted(const std::string& key, const Environment& environment, bool agentBridge) {
  using namespace davoz::CoherenceStartup;
  auto startView = envValue(environment, "HV_START_VIEW");
  if (!wanted(startView, rememberedCoherence(key))) return false;
  bool agentChannel = agentBridge && envValue(environment, "HV_AGENT") != std::optional<std::string>("0");
  auto how = support(davoz::GuestOSHint(environment), agentChannel);
  if (how == Support::supported) return true;
  std::fprintf(stderr, "[kesintisiz] açılış: Kesintisiz istendi ama konuk desteklemiyor (%s); pencere modu\n",
               toString(how).c_str());
  return false;
}

ViewMode initialViewMode(ViewMode saved, const std::optional<std::string>& startView, bool remembered) {
  if (davoz::CoherenceStartup::wanted(startView, remembered) || startView == std::optional<std::string>("window"))
    return saved == ViewMode::full ? ViewMode::fit : saved;
  if (startView == std::optional<std::string>("fullScreen")) return ViewMode::full;
  return saved;
}

}  // namespace pivla::GuestPrefs
