#pragma once
// The switches of the paravirtual display's measurements, read once from the runner's settings
// and handed to the device and the presenter that measure.
namespace davoz {

struct VDisplayStatsSettings {
  bool enabled = false;   // "HV_VDISPLAY_STATS" is exactly "1"
  bool perFrame = false;  // "HV_VDISPLAY_FRAMES" is exactly "1": one line per frame too
  double interval = 1.0;  // "HV_VDISPLAY_STATS_SEC": the summary window in seconds
  bool operator==(const VDisplayStatsSettings&) const = default;
};

}  // namespace davoz
