#pragma once
// Every fixed Wine command line and path rule: the argument lists handed to Wine, one prepared
// Wine process (LaunchPlan) with its shell rendering, and the DXVK DLL copy plan.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "game-launcher/GamePaths.h"

namespace gamelauncher {

struct LaunchPlan {
  Path executable;
  std::vector<std::string> arguments;
  std::map<std::string, std::string> environment;
  Path workingDirectory;
  std::optional<Path> logFile;

  // "cd <dir> && env K=V ... <exe> <args>", each word quoted for sh where needed. Keys absent
  // from the environment are dropped; without a list, every key in ascending order.
  std::string shellLine(const std::optional<std::vector<std::string>>& includeEnvironmentKeys =
                            std::nullopt) const;

  bool operator==(const LaunchPlan&) const = default;
};

// Single-quotes a word for sh unless it is made only of letters, marks, numbers and -_./=:,+@%.
std::string shellQuoted(const std::string& word);

namespace WineCommands {
const std::vector<std::string>& initPrefix();
const std::vector<std::string>& shutdown();
const std::vector<std::string>& winecfg();
const std::map<std::string, std::string>& initPrefixOverrides();

std::vector<std::string> setWindowsVersion(const std::string& version);
std::vector<std::vector<std::string>> setRetinaMode(bool on);
std::vector<std::string> run(const Path& target, const std::vector<std::string>& arguments);
}  // namespace WineCommands

namespace DXVKInstallPlan {
const std::vector<std::string>& dlls();
std::vector<std::pair<Path, Path>> copies(const Path& componentRoot, const Path& prefix);
}  // namespace DXVKInstallPlan

}  // namespace gamelauncher
