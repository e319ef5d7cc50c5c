#pragma once
// Turns one bottle, one Wine runtime and one effective back end into launch plans, and starts
// them (WineRunner).
#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "game-launcher/BottleConfig.h"
#include "game-launcher/GamePaths.h"
#include "game-launcher/WineCommands.h"

namespace gamelauncher {

using Clock = std::function<Timestamp()>;
using LogCallback = std::function<void(const std::string&)>;

struct LaunchPlanner {
  BottleConfig config;
  GamePaths paths;
  Path wineRoot;
  GraphicsBackend backend;
  Environment hostEnvironment;
  Clock now = [] { return std::chrono::system_clock::now(); };

  Path wine() const { return wineRoot / "bin/wine"; }
  Path wineserver() const { return wineRoot / "bin/wineserver"; }

  Environment environment() const;
  // "<yyyyMMdd-HHmmss UTC>-<cleaned label>.log" in the bottle's logs folder. Creates nothing.
  Path logFile(const std::string& label) const;
  LaunchPlan wineCommand(const std::vector<std::string>& arguments, const std::string& label,
                         const std::optional<Path>& cwd = std::nullopt,
                         const std::map<std::string, std::string>& extraOverrides = {}) const;
  LaunchPlan initPrefix() const;
  LaunchPlan run(const Path& target, const std::vector<std::string>& arguments) const;
  LaunchPlan killAll() const;
  // "wineserver -w": returns once the prefix's wineserver has ended, which is when Wine has
  // written the registry files of a new prefix.
  LaunchPlan waitForWineserver() const;
};

// The label as it appears in a log file name: lower-cased, every character (grapheme cluster)
// that is not a letter, a number or "-" replaced by "_", cut to 40 characters.
std::string cleanedLogLabel(const std::string& label);

struct WineRunner {
  LogCallback log;

  explicit WineRunner(LogCallback log) : log(std::move(log)) {}

  // Whether Intel code can run here. On the Mac this asks Rosetta ("/usr/bin/arch -x86_64
  // /usr/bin/true"); the probe is a command so that hosts that translate nothing can say so.
  static bool isRosettaInstalled();
  // The probe command (program and arguments) that isRosettaInstalled runs; exit status 0 means
  // installed. Tests set it to stand in for a host with or without the translator.
  static void setRosettaProbe(std::vector<std::string> command);
  static std::vector<std::string> rosettaProbe();

  // With `wait`, the termination status; without, the process id. Throws std::system_error when
  // the log file cannot be prepared or the process cannot be started.
  int execute(const LaunchPlan& plan, bool wait) const;
};

}  // namespace gamelauncher
