#pragma once
// Whether the ACPI power button is pressed a second time: a press while the guest's display
// sleeps only wakes the display.
#include <optional>

namespace davoz::PowerButtonRetry {

inline constexpr double afterWake = 2.0;  // seconds awake before the second press
inline constexpr double maxWait = 6.0;    // seconds after the first press at the latest

// `wokeFor`: how long the display has been awake (nothing: not awake long enough); `elapsed`:
// seconds since the first press.
bool shouldRepress(bool sleepingAtPress, bool sleepingNow, std::optional<double> wokeFor,
                   double elapsed, bool alreadyRepressed);

}  // namespace davoz::PowerButtonRetry
