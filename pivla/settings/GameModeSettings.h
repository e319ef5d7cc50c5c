#pragma once
// What game mode reads of the runner's settings, read once where the runner reads its
// environment: which VM's stored preference applies, whether the USB controller is there, and
// whether HV_GAME_USB decides the game devices instead of that preference.
#include <map>
#include <optional>
#include <string>

#include "base/Environment.h"
#include "vmm/input/GameMode.h"

namespace pivla {

struct GameModeSettings {
  // The VM as its stored preference names it: HV_BUNDLE when not empty, else HV_NAME (also
  // empty), else the default guest name.
  std::string vm = "DAVoz Guest";
  // HV_USB not "0".
  bool usb = true;
  // HV_GAME_USB when it is one of its yes or no words; any other value, an empty one
  // included, leaves the choice to the VM's preference.
  std::optional<bool> gameDevices;

  bool operator==(const GameModeSettings&) const = default;

  static GameModeSettings fromEnvironment(const std::map<std::string, std::string>& env) {
    GameModeSettings s;
    if (auto b = base::envValue(env, "HV_BUNDLE"); b && !b->empty()) {
      s.vm = *b;
    } else if (auto n = base::envValue(env, "HV_NAME")) {
      s.vm = *n;
    }
    s.usb = !base::envIs(env, "HV_USB", "0");
    if (auto text = base::envValue(env, "HV_GAME_USB")) {
      // A word decides only when the answer does not depend on the preference passed in.
      const bool withOn = davoz::GameModeConfig::extraUSBDevices(text, true);
      if (withOn == davoz::GameModeConfig::extraUSBDevices(text, false)) s.gameDevices = withOn;
    }
    return s;
  }
};

}  // namespace pivla
