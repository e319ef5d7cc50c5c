#pragma once
// Game mode: why it is on, what it changes, the vCPU and memory suggestion for gaming, and the
// switch that gives the machine its USB game devices. Values used on the runner's main thread.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace davoz {

struct GameModeEffects {
  bool fullscreen = false;
  bool suppressAutoPause = false;
  bool suppressBatterySaver = false;
  bool relativeMouse = false;
  bool suppressWindowsKey = false;

  static const GameModeEffects normal;
  static const GameModeEffects gaming;
  bool operator==(const GameModeEffects&) const = default;
};

inline constexpr GameModeEffects GameModeEffects::normal{};
inline constexpr GameModeEffects GameModeEffects::gaming{true, true, true, true, true};

class GameModeState {
 public:
  enum class Reason { manual, gameLaunch, fullscreenApp };
  static constexpr std::array<Reason, 3> allReasons{Reason::manual, Reason::gameLaunch,
                                                    Reason::fullscreenApp};
  static std::string_view rawValue(Reason reason);
  static std::optional<Reason> reason(std::string_view rawValue);

  GameModeState(bool enabledForVM, bool autoOnFullscreen)
      : enabledForVM(enabledForVM), autoOnFullscreen(autoOnFullscreen) {}

  bool enabledForVM;
  bool autoOnFullscreen;
  const std::set<Reason>& reasons() const { return reasons_; }
  bool userOptedOut() const { return userOptedOut_; }

  bool active() const { return !reasons_.empty(); }
  GameModeEffects effects() const {
    return active() ? GameModeEffects::gaming : GameModeEffects::normal;
  }
  // Returns whether `active` changed. Switching off by hand always ends game mode, and while an
  // automatic reason held it on, blocks automatic switch-ons until the next automatic
  // switch-off or a manual switch-on.
  bool set(Reason reason, bool on);

  bool operator==(const GameModeState&) const = default;

 private:
  std::set<Reason> reasons_;
  bool userOptedOut_ = false;
};

struct GamePreset {
  int64_t cpus = 0;
  int64_t memoryMiB = 0;
  bool differs = false;  // the suggestion differs from the current configuration

  static GamePreset suggest(int64_t hostCPUs, int64_t hostMemoryMiB, int64_t currentCPUs,
                            int64_t currentMemoryMiB);
  bool operator==(const GamePreset&) const = default;
};

namespace GameModeConfig {
// The runner's game-USB setting as given ("1"/"on"/"yes"/"true" or "0"/"off"/"no"/"false", any
// case) overrides the VM's own preference; absent or anything else keeps it.
bool extraUSBDevices(const std::optional<std::string>& setting, bool vmPreference);
}  // namespace GameModeConfig

}  // namespace davoz
