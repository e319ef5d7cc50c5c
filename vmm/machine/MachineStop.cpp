/*
 * Turns a stop reason into its text; only hvc adds its immediate, so an immediate of 7 gives
 * "hvc(7)".
 */
#include "vmm/machine/MachineStop.h"

namespace davoz {

std::string MachineStop::toString() const {
  switch (kind) {
    case Kind::hvc: return "hvc(" + std::to_string(immediate) + ")";
    case Kind::poweroff: return "poweroff";
    case Kind::reset: return "reset";
    case Kind::maxSteps: return "maxSteps";
    case Kind::stopped: return "stopped";
  }
  return "";
}

}  // namespace davoz
