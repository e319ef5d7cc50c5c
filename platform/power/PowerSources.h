#pragma once
// The host's power sources, read from the kernel's power-supply class
// (<sysRoot>/class/power_supply) and its ACPI platform profile
// (<sysRoot>/firmware/acpi/platform_profile). The root is a parameter so tests can hand in a
// fixture tree.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace power {

inline constexpr const char* kACPower = "AC Power";
inline constexpr const char* kBatteryPower = "Battery Power";
// The type of the machine's own battery; other batteries (a mouse, a UPS) keep their own type.
inline constexpr const char* kInternalBattery = "InternalBattery";

struct PowerSource {
  std::string name;  // the supply's folder name
  std::string type;  // kInternalBattery, or the kernel's type ("Battery", "Mains", "USB", "UPS")
  bool online = false;                    // mains and USB supplies: delivering power
  std::optional<int64_t> currentCapacity; // batteries: charge now (percent, or energy units)
  std::optional<int64_t> maxCapacity;     // batteries: full charge in the same units
  std::string status;                     // batteries: "Charging", "Discharging", "Full", ...
  bool operator==(const PowerSource&) const = default;
};

struct PowerSourcesInfo {
  std::string providingType;  // kACPower or kBatteryPower
  std::vector<PowerSource> sources;
  bool operator==(const PowerSourcesInfo&) const = default;
};

// Absent when the power-supply class cannot be read at all. An online mains or USB supply means
// AC power; without any mains or USB supply, a discharging internal battery means battery power.
std::optional<PowerSourcesInfo> copyPowerSourcesInfo(const std::string& sysRoot = "/sys");

// The platform profile says "low-power".
bool isLowPowerModeEnabled(const std::string& sysRoot = "/sys");

}  // namespace power
