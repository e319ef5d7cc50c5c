/*
 * Decides on a second press from values the caller measures and remembers; nothing is kept here.
 */
#include "vmm/runner/PowerButtonRetry.h"

namespace davoz::PowerButtonRetry {

bool shouldRepress(bool sleepingAtPress, bool sleepingNow, std::optional<double> wokeFor,
                   double elapsed, bool alreadyRepressed) {
  if (!sleepingAtPress || alreadyRepressed) return false;
  // Past the limit, a display still asleep no longer holds the press back.
  if (elapsed >= maxWait) return true;
  return !sleepingNow && wokeFor && *wokeFor >= afterWake;
}

}  // namespace davoz::PowerButtonRetry
