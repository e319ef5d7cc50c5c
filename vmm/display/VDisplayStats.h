#pragma once
// The input side of the paravirtual display's statistics: host input events are stamped so that
// the display can measure the time from input to the next present. Switched on for the process
// by HV_VDISPLAY_STATS=1; off, stamping is one flag check.
#include <cstdint>
#include <optional>

namespace davoz {

class VDisplayStats {
 public:
  // HV_VDISPLAY_STATS is exactly "1"; read once.
  static bool enabled();
  static bool parseEnabled(const char* value);

  // Stamps a host input event at `at` (uptime ns; now when absent). A pending stamp younger than
  // 1 s is kept, so a burst of events is measured from its first event. Any thread.
  static void noteInput(std::optional<uint64_t> at = std::nullopt);
  // The same decision without the process switch, for the callers that already checked it.
  static void notePendingInput(uint64_t at);
  // The pending input time (0 = none), cleared; taken by the present path.
  static uint64_t takePendingInput();
};

}  // namespace davoz
