#pragma once
// Where the running application finds what it hands to others: the runner, the helper
// executables, the firmware code image, the disc images and the network helper's install
// script: inside its application bundle, at a path named by an environment variable, beside its
// executable, or in a development tree above it. Holds the facts it searches with, so a search
// can run on injected values; every call probes the file system again.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelto {

struct ResourceLocator {
  static constexpr const char* toolsISOName = "kelto-tools.iso";
  static constexpr const char* setupISOName = "kelto-setup-d1.iso";
  static constexpr const char* firmwareName = "edk2-aarch64-code.fd";
  static constexpr const char* homebrewFirmware = "/opt/homebrew/share/qemu/edk2-aarch64-code.fd";
  static constexpr const char* patchedFirmwareRel = "tools/firmware/out/kelto-aarch64-code.fd";

  std::optional<std::string> bundleURL;
  std::map<std::string, std::string> environment;
  std::string executableURL;
  std::function<bool(const std::string&)> fileExists;
  std::function<bool(const std::string&)> isExecutable;

  // The locator of the running process: the application bundle around the executable (or the
  // executable's folder outside one), the process environment, the executable with symbolic
  // links resolved, and the real file tests.
  static ResourceLocator current();

  // Present only when `bundleURL` ends in ".app".
  std::optional<std::string> contentsDir() const;
  std::optional<std::string> resourcesDir() const;
  std::optional<std::string> helpersDir() const;
  bool isBundled() const { return contentsDir().has_value(); }

  // The override in the environment: tilde-expanded, relative to the working folder; an empty
  // value counts as absent.
  std::optional<std::string> envURL(const std::string& key) const;
  // The four development roots above the executable's folder, nearest first, each with `rel`.
  std::vector<std::string> devCandidates(const std::string& rel) const;
  // Resources folder, then the override, then the executable's folder, then the development tree.
  std::optional<std::string> resource(const std::string& name, const std::string& envKey,
                                      const std::string& devPath) const;
  std::optional<std::string> toolsISO() const;
  std::optional<std::string> setupISO() const;

  // The runner: inside the application's helper application (named after the application, then
  // after "Tavrin"), directly in its Helpers folder, then KELTO_PIVLA untested, then a release
  // build beside a "debug" build folder, and last the executable's folder untested. Never absent.
  std::string pivla() const;
  std::optional<std::string> netd() const;
  std::optional<std::string> exeHandler() const;
  std::optional<std::string> firmwareCode() const;
  std::optional<std::string> netdInstaller() const;
  // Seven lines, one per resource, labels padded to 14 characters.
  std::string summary() const;
};

namespace ToolsAutoAttach {
// A configured product ISO that no longer exists is redirected to the copy `locate` finds
// (called with the lower-cased file name); every other path comes back unchanged.
std::string relocated(const std::string& path, const std::function<bool(const std::string&)>& exists,
                      const std::function<std::optional<std::string>(const std::string&)>& locate);
}  // namespace ToolsAutoAttach

}  // namespace kelto
