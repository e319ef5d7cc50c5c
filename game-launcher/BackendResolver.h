#pragma once
// Turns a requested Direct3D back end into the one that can really be used, with a warning per
// fallback, and knows each back end's base DLL overrides.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "game-launcher/BottleConfig.h"
#include "game-launcher/RuntimeLocator.h"

namespace gamelauncher {

struct BackendResolution {
  GraphicsBackend requested;
  GraphicsBackend effective;
  std::vector<std::string> warnings;

  bool operator==(const BackendResolution&) const = default;
};

namespace BackendResolver {
BackendResolution resolve(GraphicsBackend requested, bool dxvkAvailable,
                          const std::optional<GPTKInstall>& gptk);
std::map<std::string, std::string> dllOverrides(GraphicsBackend backend);
}  // namespace BackendResolver

}  // namespace gamelauncher
