#pragma once
// The complete environment of every Wine process of a bottle, built from scratch: a few host
// variables, the runtime's search paths, the prefix, debug channels, DLL overrides, the sync
// primitive, DXVK/MoltenVK tuning, overlays and last the bottle's own extra variables.
#include <map>
#include <string>
#include <vector>

#include "game-launcher/BottleConfig.h"
#include "game-launcher/GamePaths.h"

namespace gamelauncher {

// Wine's WINEDLLOVERRIDES syntax: DLLs grouped by mode, modes and names in ascending order,
// "a,b=mode" groups joined by ";".
std::string formatDLLOverrides(const std::map<std::string, std::string>& overrides);

struct WineEnvironmentBuilder {
  BottleConfig config;
  Path wineRoot;
  Path prefix;
  Path logsDir;
  GraphicsBackend backend;
  Environment hostEnvironment;

  static const std::vector<std::string>& inheritedKeys();

  Environment build() const;
};

}  // namespace gamelauncher
