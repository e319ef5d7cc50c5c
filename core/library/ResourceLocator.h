#pragma once
// Where the running application keeps the disc images it hands to VMs: inside its application
// bundle, at a path named by an environment variable, beside its executable, or in a
// development tree above it. Holds the facts it searches with, so a search can run on injected
// values; every call probes the file system again.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelto {

struct ResourceLocator {
  static constexpr const char* toolsISOName = "kelto-tools.iso";
  static constexpr const char* setupISOName = "kelto-setup-d1.iso";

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
};

namespace ToolsAutoAttach {
// A configured product ISO that no longer exists is redirected to the copy `locate` finds
// (called with the lower-cased file name); every other path comes back unchanged.
std::string relocated(const std::string& path, const std::function<bool(const std::string&)>& exists,
                      const std::function<std::optional<std::string>(const std::string&)>& locate);
}  // namespace ToolsAutoAttach

}  // namespace kelto
