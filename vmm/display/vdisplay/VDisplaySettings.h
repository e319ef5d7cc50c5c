#pragma once
// The paravirtual display's switches, read once from the runner's settings and handed to the
// device by the board.
#include <map>
#include <string>

#include "vmm/display/vdisplay/VDisplayStatsSettings.h"

namespace davoz {

struct VDisplaySettings {
  bool cursor = false;  // "HV_VDISPLAY_CURSOR" is exactly "1": the hardware cursor is offered
  bool trace = false;   // "HV_TRACE_VDISPLAY" is exactly "1"
  VDisplayStatsSettings stats;
  bool operator==(const VDisplaySettings&) const = default;

  static VDisplaySettings fromEnvironment(const std::map<std::string, std::string>& env) {
    auto is1 = [&](const char* name) {
      auto it = env.find(name);
      return it != env.end() && it->second == "1";
    };
    return {is1("HV_VDISPLAY_CURSOR"), is1("HV_TRACE_VDISPLAY"), VDisplayStatsSettings::fromEnvironment(env)};
  }
};

}  // namespace davoz
