#pragma once
// What the guest integration reads of the runner's settings: the notification and tray switches,
// the application shims' folder and helpers, the Windows-program run host's folders and handler,
// and the shared folders the run host maps host paths through. Read once where the runner reads
// its environment; the integration's parts are made with these values.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vmm/agent/NotifyTrayPolicy.h"
#include "vmm/sharedfs/ShareSpec.h"

namespace pivla {

struct IntegrationSettings {
  // HV_GUEST_NOTIFICATIONS, HV_GUEST_SYSTRAY.
  davoz::GuestIntegrationSetting notifications = davoz::GuestIntegrationSetting::coherenceOnly;
  davoz::GuestIntegrationSetting tray = davoz::GuestIntegrationSetting::coherenceOnly;
  // HV_APP_SHIMS "1" or "0"; absent (or another text): the user's default decides.
  std::optional<bool> appShims;
  // HV_APP_SHIMS_DIR when absolute, else the shims' folder under the home folder (empty: under
  // the home folder of the part that uses it).
  std::string appShimRoot;
  // HV_APP_SHIMS_DIR was set at all: the legacy shim folder is left alone.
  bool appShimRootGiven = false;
  // KELTO_WINAPP, KELTO_CONTROL_APP: the shim launcher and the control app, when given (each is
  // still checked on disk where it is used).
  std::optional<std::string> launcher;
  std::optional<std::string> controlApp;
  // HV_HELPERS_DIR when not empty: the helpers' folder instead of the one beside the runner.
  std::optional<std::string> helpersDir;
  // The run host's request folder (HV_EXE_REQUEST_DIR, else under the home folder; empty: under
  // the run host's home folder).
  std::string exeRequestDir;
  // HV_EXE_HANDLER "0": no Finder handler is installed.
  bool exeHandler = true;
  // KELTO_EXE_HANDLER: the handler binary, when given; HV_EXE_HANDLER_DIR: where it goes.
  std::optional<std::string> exeHandlerBinary;
  std::optional<std::string> exeHandlerDir;
  // The guest's system as notifications name it: "Linux" when HV_GUEST_OS says linux, else
  // "Windows".
  std::string guestSystem = "Windows";
  // The shared folders (HV_SHARES, HV_SHARE_HOME and the rest the share list reads).
  std::vector<davoz::ShareSpec> shares;

  bool operator==(const IntegrationSettings&) const = default;

  // The helpers' folder for the running program `executable` (already resolved).
  std::filesystem::path helpersFolder(const std::filesystem::path& executable) const;

  static IntegrationSettings fromEnvironment(const std::map<std::string, std::string>& env, const std::string& home);
};

}  // namespace pivla
