/*
 * Fills the guest integration's settings once, handing most texts, absent ones included, to each
 * feature's own parser, which then decides the default. helpersFolder later works from the stored
 * values without the environment.
 */
#include "pivla/settings/IntegrationSettings.h"

#include "core/library/ShareSettings.h"
#include "base/Environment.h"
#include "pivla/settings/WindowPolicySettings.h"
#include "vmm/display/policies/BootSplashRules.h"
#include "vmm/integration/AppShim.h"
#include "vmm/integration/ExeRunRequest.h"
#include "networking/VMHelperLayout.h"

namespace pivla {

IntegrationSettings IntegrationSettings::fromEnvironment(const std::map<std::string, std::string>& env,
                                                         const std::string& home) {
  IntegrationSettings s;
  s.notifications = davoz::guestIntegrationSetting(base::envValue(env, "HV_GUEST_NOTIFICATIONS"));
  s.tray = davoz::guestIntegrationSetting(base::envValue(env, "HV_GUEST_SYSTRAY"));
  s.appShims = davoz::AppShim::enabledSetting(base::envValue(env, "HV_APP_SHIMS"));
  s.appShimRoot = davoz::AppShim::rootDirectory(base::envValue(env, "HV_APP_SHIMS_DIR"), home);
  // Presence alone counts, so this is true even when the text is empty or a relative path that is
  // not used as the root.
  s.appShimRootGiven = base::envFind(env, "HV_APP_SHIMS_DIR") != nullptr;
  s.launcher = base::envValue(env, "KELTO_WINAPP");
  s.controlApp = base::envValue(env, "KELTO_CONTROL_APP");
  if (auto v = base::envValue(env, "HV_HELPERS_DIR"); v && !v->empty()) s.helpersDir = *v;
  s.exeRequestDir = davoz::ExeRunRequest::directory(base::envValue(env, "HV_EXE_REQUEST_DIR"), home);
  // An absent variable differs from an optional holding "0", so the handler stays on.
  s.exeHandler = base::envValue(env, "HV_EXE_HANDLER") != std::optional<std::string>("0");
  s.exeHandlerBinary = base::envValue(env, "KELTO_EXE_HANDLER");
  s.exeHandlerDir = base::envValue(env, "HV_EXE_HANDLER_DIR");
  s.shares = kelto::ShareSettings::shares(env, home);
  // Any hint other than linux keeps the struct's "Windows".
  if (settings::readGuestOSHint(env) == davoz::GuestOSHint::linux) s.guestSystem = "Linux";
  return s;
}

std::filesystem::path IntegrationSettings::helpersFolder(const std::filesystem::path& executable) const {
  // The override is returned as given, without looking at the disk; otherwise the folder is
  // derived from the executable's path.
  if (helpersDir) return *helpersDir;
  return vmnetd::VMHelperLayout::helpersDir(executable, {});
}

}  // namespace pivla
