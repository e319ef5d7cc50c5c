#pragma once
// Finding a bottle's Wine runtime (an installed catalog id or a path to a Wine installation) and
// validating a user's Game Porting Toolkit folder.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "game-launcher/GamePaths.h"

namespace gamelauncher {

// The file system's test: a regular file (after links) that we may execute.
bool isExecutableFile(const std::string& path);
bool fileExists(const std::string& path);

struct RuntimeLocator {
  GamePaths paths;
  std::function<bool(const std::string&)> isExecutable;
  Path home;  // for "~" in runtime names

  RuntimeLocator(GamePaths paths, std::function<bool(const std::string&)> isExecutable,
                 Path home = processHome())
      : paths(std::move(paths)), isExecutable(std::move(isExecutable)), home(std::move(home)) {}

  static const std::vector<std::string>& externalAppCandidates();

  std::optional<Path> wineBinary(const Path& root) const;
  std::optional<Path> locate(const std::string& name) const;
  std::optional<std::pair<std::string, Path>> firstAvailable(
      const std::vector<std::string>& installedIDs) const;
};

struct GPTKInstall {
  Path libDir;

  Path d3dMetalFramework() const { return libDir / "external/D3DMetal.framework"; }
  Path windowsDLLDir() const { return libDir / "wine/x86_64-windows"; }
  Path unixDir() const { return libDir / "wine/x86_64-unix"; }
  static const std::vector<std::string>& overlayDLLs();

  static std::optional<GPTKInstall> detect(const std::string& path,
                                           const std::function<bool(const std::string&)>& fileExists,
                                           const Path& home = processHome());
  std::vector<std::pair<Path, Path>> overlayCopies(const Path& wineRoot) const;

  bool operator==(const GPTKInstall&) const = default;
};

}  // namespace gamelauncher
