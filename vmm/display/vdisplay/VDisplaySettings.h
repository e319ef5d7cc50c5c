#pragma once
// The paravirtual display's switches, read once from the runner's settings and handed to the
// device by the board.
#include "vmm/display/vdisplay/VDisplayStatsSettings.h"

namespace davoz {

struct VDisplaySettings {
  bool cursor = false;  // "HV_VDISPLAY_CURSOR" is exactly "1": the hardware cursor is offered
  bool trace = false;   // "HV_TRACE_VDISPLAY" is exactly "1"
  VDisplayStatsSettings stats;
  bool operator==(const VDisplaySettings&) const = default;
};

}  // namespace davoz
