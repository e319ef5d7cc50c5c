#pragma once
// What the agent bridge is made with, read once from the runner's settings. The bridge and its
// start take these values and never look at the environment; an unusable text means the default
// each field names.
#include <optional>
#include <string>
#include <vector>

#include "base/Environment.h"
#include "vmm/sharedfs/ShareSpec.h"

namespace pivla {

struct AgentSettings {
  // HV_WINDOW exactly "1": a window's application loop serves the host clipboard.
  bool window = false;
  bool clipboard = true;   // HV_CLIPBOARD not exactly "0"
  bool timeSync = true;    // HV_TIMESYNC not exactly "0"
  bool hostCursor = true;  // HV_HOST_CURSOR not exactly "0"
  // HV_RDP "1" on, "0" off; none: on exactly when the network forwards the guest's port 3389.
  std::optional<bool> remoteDesktop;
  std::optional<std::string> resolution;  // HV_RESOLUTION as given, for the logon resolution
  std::optional<std::string> bundlePath;  // HV_BUNDLE when not empty
  std::optional<std::string> setupISO;    // HV_ISO2 when not empty
  // TZ when not empty, without its leading ':'; none: the system's own zone.
  std::optional<std::string> timeZone;
  // The shared folders whose files the clipboard may carry, as the shared-folder device reads them.
  std::vector<davoz::ShareSpec> shares;
  // The shared profile folders announced to the guest; none with HV_VIRTIOFS "0".
  davoz::SharedProfileConfig shareProfile;

  bool operator==(const AgentSettings&) const = default;

  // `home` is the user's home folder, against which shared folders are resolved.
  static AgentSettings fromEnvironment(const base::Environment& env, const std::string& home);
};

}  // namespace pivla
