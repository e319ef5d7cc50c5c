#pragma once
// The one object a front end needs to run a Windows program through Wine: it loads the bottle,
// finds the runtime, settles the graphics back end, prepares the prefix and starts the program,
// or stops everything running in a bottle. Every call runs on the caller's thread; waiting for a
// Wine process blocks it.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "game-launcher/BackendResolver.h"
#include "game-launcher/BottleStore.h"
#include "game-launcher/LaunchPlanner.h"
#include "game-launcher/RuntimeLocator.h"

namespace gamelauncher {

namespace PrefixIsolation {
const std::vector<std::string>& shellFolders();
inline const std::string marker = ".kelto-isolated";

// Replaces the prefix's links from Windows shell folders into the host home folder by ordinary
// folders carrying the marker; returns "<user>/<folder>" for each link replaced.
std::vector<std::string> isolateUserFolders(const Path& prefix);
}  // namespace PrefixIsolation

struct GameLauncher {
  GamePaths paths;
  BottleStore store;
  WineRunner runner;
  LogCallback log;

  GameLauncher(GamePaths paths, LogCallback log);

  std::optional<GPTKInstall> gptk(const BottleConfig& config) const;
  std::pair<LaunchPlanner, BackendResolution> planner(
      const BottleConfig& config, std::optional<GraphicsBackend> backendOverride) const;
  void prepare(const BottleConfig& config, const LaunchPlanner& planner) const;
  int run(const std::string& bottle, const std::string& program,
          const std::vector<std::string>& arguments, std::optional<GraphicsBackend> backend,
          bool wait) const;
  void kill(const std::string& bottle) const;

 private:
  void say(const std::string& line) const {
    if (log) log(line);
  }
};

}  // namespace gamelauncher
