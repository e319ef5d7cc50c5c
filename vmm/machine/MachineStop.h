#pragma once
// Why a run of the machine ended. `stopped`: stopVCPUs ended it.
#include <cstdint>
#include <string>

namespace davoz {

struct MachineStop {
  enum class Kind { hvc, poweroff, reset, maxSteps, stopped };
  Kind kind = Kind::maxSteps;
  uint16_t immediate = 0;  // hvc only
  static MachineStop hvc(uint16_t imm) { return {Kind::hvc, imm}; }
  static MachineStop of(Kind k) { return {k, 0}; }
  bool operator==(const MachineStop&) const = default;
  // "hvc(0)", "poweroff", "reset", "maxSteps", "stopped"
  std::string toString() const;
};

}  // namespace davoz
