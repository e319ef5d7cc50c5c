/*
 * Gives the fade its length, zero when disabled or when motion is reduced.
 */
#include "vmm/seamless/CoherenceOptions.h"

namespace davoz {

namespace CoherenceTransition {
double duration(bool enabled, bool reduceMotion) {
  return enabled && !reduceMotion ? defaultDuration : 0;
}
}  // namespace CoherenceTransition

}  // namespace davoz
