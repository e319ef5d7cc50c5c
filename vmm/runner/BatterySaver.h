#pragma once
// When the battery saver applies to a VM, how it reports itself to the control centre, and
// what the control centre shows across all running VMs. Plain values; the host's power state is
// read once per evaluation by HostPowerState::current().
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/notify/UserInfo.h"

namespace davoz {

struct HostPowerState {
  bool onBattery = false;
  bool lowPowerMode = false;
  std::optional<int64_t> batteryPercent;

  HostPowerState(bool onBattery = false, bool lowPowerMode = false,
                 std::optional<int64_t> batteryPercent = std::nullopt)
      : onBattery(onBattery), lowPowerMode(lowPowerMode), batteryPercent(batteryPercent) {}

  // Reads the host's power sources under sysRoot (normally "/sys"); never fails.
  static HostPowerState current(const std::string& sysRoot = "/sys");
  // Rounded to nearest and capped at 100; absent when either is unknown or max is below 1.
  static std::optional<int64_t> batteryPercentOf(std::optional<int64_t> current,
                                                 std::optional<int64_t> max);

  bool operator==(const HostPowerState&) const = default;
};

enum class BatterySaverMode { off, auto_, always };

std::string toString(BatterySaverMode m);
std::optional<BatterySaverMode> parseBatterySaverMode(const std::string& raw);
std::string title(BatterySaverMode m);
const std::vector<BatterySaverMode>& allBatterySaverModes();
BatterySaverMode batterySaverModeFromEnvironment(const std::optional<std::string>& text);

struct BatterySaverPolicy {
  static constexpr int64_t defaultDutyPercent = 60;
  static constexpr int64_t defaultDisplayFPS = 30;

  BatterySaverMode mode = BatterySaverMode::off;
  int64_t vcpuDutyPercent = defaultDutyPercent;
  int64_t displayFPS = defaultDisplayFPS;
  std::optional<int64_t> batteryThreshold;

  // Clamps the duty into 10...100 and the rate into 5...120; keeps a threshold in 1...99 only.
  BatterySaverPolicy(BatterySaverMode mode = BatterySaverMode::off,
                     int64_t vcpuDutyPercent = defaultDutyPercent,
                     int64_t displayFPS = defaultDisplayFPS,
                     std::optional<int64_t> batteryThreshold = std::nullopt);

  static std::optional<int64_t> normalizedThreshold(std::optional<int64_t> value);

  bool isActive(const HostPowerState& p) const;
  std::optional<double> cpuFraction(const HostPowerState& p) const;
  double minPresentInterval(const HostPowerState& p) const;
  std::optional<std::string> reason(const HostPowerState& p) const;
  // Why none of the policies is active.
  static std::string inactiveReason(const std::vector<BatterySaverPolicy>& policies,
                                    const HostPowerState& p);

  bool operator==(const BatterySaverPolicy&) const = default;
};

struct BatterySaverStatus {
  static inline const std::string changedName = "com.kelto.batterySaverChanged";
  static inline const std::string queryName = "com.kelto.batterySaverQuery";
  static constexpr int protocolVersion = 1;
  static inline const std::string gameModeReason = "Oyun Kipi";

  BatterySaverMode mode = BatterySaverMode::off;
  bool active = false;
  std::string reason;
  bool gameModeOverride = false;

  BatterySaverStatus(BatterySaverMode mode, bool active, std::string reason,
                     bool gameModeOverride)
      : mode(mode), active(active), reason(std::move(reason)), gameModeOverride(gameModeOverride) {}

  static BatterySaverStatus make(const BatterySaverPolicy& policy, const HostPowerState& power,
                                 bool gameModeOverride);
  std::map<std::string, std::string> userInfo() const;
  notify::UserInfo notificationUserInfo() const;
  // Absent for missing or malformed user information.
  static std::optional<BatterySaverStatus> fromUserInfo(const notify::UserInfo* info);

  bool operator==(const BatterySaverStatus&) const = default;
};

struct BatteryIndicator {
  struct VM {
    std::string name;
    BatterySaverPolicy policy;
    std::optional<BatterySaverStatus> live;
    bool operator==(const VM&) const = default;
  };
  struct Active {
    std::string name;
    std::string reason;
    bool operator==(const Active&) const = default;
  };

  std::optional<BatterySaverMode> mode;
  std::vector<Active> active;
  std::optional<std::string> idleReason;
  std::vector<std::string> gameModeOverridden;

  bool isActive() const { return !active.empty(); }

  static std::optional<BatteryIndicator> evaluate(const std::vector<VM>& vms,
                                                  const HostPowerState& power);
  std::string title() const;
  std::optional<std::string> detail() const;

  bool operator==(const BatteryIndicator&) const = default;
};

}  // namespace davoz
