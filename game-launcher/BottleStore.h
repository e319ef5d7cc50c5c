#pragma once
// Bottles on disk: listing, loading, creating, saving and deleting bottle folders with their
// bottle.json, and the few questions a launch asks without reading Wine data. No cache: every
// call reads or writes the disk.
#include <string>
#include <vector>

#include "game-launcher/BottleConfig.h"
#include "game-launcher/GamePaths.h"

namespace gamelauncher {

struct BottleStore {
  GamePaths paths;

  explicit BottleStore(GamePaths paths) : paths(std::move(paths)) {}

  std::vector<BottleConfig> list() const;
  BottleConfig load(const std::string& name) const;
  bool exists(const std::string& name) const;
  void save(const BottleConfig& config) const;
  void create(const BottleConfig& config) const;
  // Moves the bottle folder to the trash, or removes it when that fails.
  void remove(const std::string& name) const;
  bool isPrefixInitialized(const std::string& name) const;
  std::vector<std::string> installedRuntimeIDs() const;
  bool isComponentInstalled(const std::string& id) const;
};

}  // namespace gamelauncher
