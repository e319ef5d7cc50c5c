/*
 * Builds the agent bridge's settings in one pass over the environment map. It starts from the
 * struct's defaults, overwrites them from the variables, and takes the shares and the shared
 * profile from the common share reader.
 */
#include "pivla/settings/AgentSettings.h"

#include "core/library/ShareSettings.h"

namespace pivla {

namespace {

using base::envFind;
using base::envIs;
using base::envValue;

// An empty value counts the same as an absent one, so callers need only one test.
std::optional<std::string> agentTextNotEmpty(const base::Environment& env, const char* key) {
  const std::string* v = envFind(env, key);
  return v && !v->empty() ? std::optional<std::string>(*v) : std::nullopt;
}

}  // namespace

AgentSettings AgentSettings::fromEnvironment(const base::Environment& env, const std::string& home) {
  AgentSettings s;
  s.window = envIs(env, "HV_WINDOW", "1");
  s.clipboard = !envIs(env, "HV_CLIPBOARD", "0");
  s.timeSync = !envIs(env, "HV_TIMESYNC", "0");
  s.hostCursor = !envIs(env, "HV_HOST_CURSOR", "0");
  // Two separate tests leave the optional unset for any third text such as "yes".
  if (envIs(env, "HV_RDP", "1")) s.remoteDesktop = true;
  if (envIs(env, "HV_RDP", "0")) s.remoteDesktop = false;
  s.resolution = envValue(env, "HV_RESOLUTION");
  s.bundlePath = agentTextNotEmpty(env, "HV_BUNDLE");
  s.setupISO = agentTextNotEmpty(env, "HV_ISO2");
  if (auto tz = agentTextNotEmpty(env, "TZ")) s.timeZone = (*tz)[0] == ':' ? tz->substr(1) : *tz;
  // A malformed share list shares nothing.
  s.shares = kelto::ShareSettings::shares(env, home);
  s.shareProfile = kelto::ShareSettings::sharedProfile(env, home);
  // This must follow the assignment above, which would bring the folders back; `shares` is kept
  // even then.
  if (envIs(env, "HV_VIRTIOFS", "0")) s.shareProfile.folders.clear();
  return s;
}

}  // namespace pivla
