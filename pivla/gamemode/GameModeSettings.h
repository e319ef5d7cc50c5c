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
  // HV_GAME_USB when set: on for its yes words, off for anything else.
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
    if (auto text = base::envValue(env, "HV_GAME_USB")) s.gameDevices = davoz::GameModeConfig::extraUSBDevices(text, false);
    return s;
  }
};

}  // namespace pivla
