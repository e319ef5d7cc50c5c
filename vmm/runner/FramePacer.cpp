/*
 * Subtracts the time since the last present from the interval: 0.010 s into 0.033 s leaves 0.023
 * s.
 */
#include "vmm/runner/FramePacer.h"

namespace davoz::FramePacer {

double delay(double now, std::optional<double> lastPresent, double minInterval) {
  if (minInterval > 0 && lastPresent && *lastPresent <= now) {
    double wait = minInterval - (now - *lastPresent);
    return wait > 0 ? wait : 0;
  }
  return 0;
}

}  // namespace davoz::FramePacer
