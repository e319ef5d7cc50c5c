/*
 * Decides when virtual machines should save the host's battery and words the result for the user.
 * A power reading of the host goes into a policy, whose `isActive` is the one decision behind the
 * CPU share, the frame interval and the reason text. A status captures that result, or a game mode
 * override of it, and is turned into a text map for notifications and parsed back from one. The
 * indicator then merges several machines, trusting a live status over the policy where there is
 * one. `reason` must give text exactly when `isActive` is true, since the status takes its active
 * flag from it.
 */
#include "vmm/runner/BatterySaver.h"

#include <algorithm>
#include <set>

#include "platform/power/PowerSources.h"

namespace davoz {

namespace {

std::string trim(const std::string& s, const char* chars) {
  size_t b = s.find_first_not_of(chars);
  // Text made up only of `chars`, or empty text, gives an empty string.
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

// Keeps the first occurrence of each item in its original order: "pil", "prizde", "pil" becomes
// "pil, prizde".
std::string joinDistinct(const std::vector<std::string>& items) {
  std::vector<std::string> seen;
  for (const auto& s : items)
    if (std::find(seen.begin(), seen.end(), s) == seen.end()) seen.push_back(s);
  std::string out;
  for (size_t i = 0; i < seen.size(); ++i) out += (i ? ", " : "") + seen[i];
  return out;
}

}  // namespace

HostPowerState HostPowerState::current(const std::string& sysRoot) {
  bool lowPower = power::isLowPowerModeEnabled(sysRoot);
  auto info = power::copyPowerSourcesInfo(sysRoot);
  // Without power source data the host counts as plugged in with an unknown charge. The low power
  // flag is kept, so automatic mode can still switch on through it.
  if (!info) return HostPowerState(false, lowPower, std::nullopt);
  HostPowerState state(info->providingType == power::kBatteryPower, lowPower, std::nullopt);
  for (const auto& src : info->sources) {
    if (src.type != power::kInternalBattery) continue;
    state.batteryPercent = batteryPercentOf(src.currentCapacity, src.maxCapacity);
    // Only the first internal battery counts, even if its percentage turns out to be unknown.
    break;
  }
  return state;
}

std::optional<int64_t> HostPowerState::batteryPercentOf(std::optional<int64_t> current,
                                                      std::optional<int64_t> max) {
  // A maximum below 1 would divide by zero, and a negative charge would become a huge number in
  // the unsigned cast below.
  if (!current || !max || *max < 1 || *current < 0) return std::nullopt;
  // Capacities come from the host and may be of any size: 128 bits hold current × 100 exactly,
  // so large figures keep their true ratio.
  const unsigned __int128 c = static_cast<uint64_t>(*current), m = static_cast<uint64_t>(*max);
  // Adding half the maximum rounds to the nearest percent: 2 of 3 gives (200 + 1) / 3 = 67.
  const unsigned __int128 percent = (c * 100 + m / 2) / m;
  // A charge above the stated maximum, such as 105 of 100, is reported as 100.
  return percent > 100 ? 100 : static_cast<int64_t>(percent);
}

// These words are also what `parseBatterySaverMode` matches and what a status carries in its map,
// so changing one changes both. The text shown to users comes from `title`.
std::string toString(BatterySaverMode m) {
  switch (m) {
    case BatterySaverMode::off: return "off";
    case BatterySaverMode::auto_: return "auto";
    case BatterySaverMode::always: return "always";
  }
  return "off";
}

// Matches exactly, case included: "Auto" gives nothing. Going through `allBatterySaverModes` means
// a mode missing from that list can't be parsed.
std::optional<BatterySaverMode> parseBatterySaverMode(const std::string& raw) {
  for (auto m : allBatterySaverModes())
    if (toString(m) == raw) return m;
  return std::nullopt;
}

std::string title(BatterySaverMode m) {
  switch (m) {
    case BatterySaverMode::off: return "Kapalı";
    case BatterySaverMode::auto_: return "Pille çalışırken";
    case BatterySaverMode::always: return "Her zaman";
  }
  return "";
}

const std::vector<BatterySaverMode>& allBatterySaverModes() {
  static const std::vector<BatterySaverMode> all = {BatterySaverMode::off, BatterySaverMode::auto_,
                                                    BatterySaverMode::always};
  return all;
}

// Unset, empty or unknown text means off. Outer spaces, tabs and case don't matter, so " ON "
// gives always, but a trailing newline isn't trimmed and "auto\n" gives off.
BatterySaverMode batterySaverModeFromEnvironment(const std::optional<std::string>& text) {
  std::string s = trim(text.value_or(""), " \t");
  // Only A to Z are changed, whatever the locale, and other bytes pass through as they are.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  if (s == "auto") return BatterySaverMode::auto_;
  if (s == "always" || s == "on" || s == "1" || s == "true") return BatterySaverMode::always;
  return BatterySaverMode::off;
}

// Out-of-range settings are pulled to the nearest limit rather than rejected: a duty of 5 becomes
// 10 and 250 becomes 100. The lower limit on `displayFPS` also keeps the division in
// `minPresentInterval` away from zero.
BatterySaverPolicy::BatterySaverPolicy(BatterySaverMode mode, int64_t vcpuDutyPercent,
                                       int64_t displayFPS, std::optional<int64_t> batteryThreshold)
    : mode(mode),
      vcpuDutyPercent(std::clamp<int64_t>(vcpuDutyPercent, 10, 100)),
      displayFPS(std::clamp<int64_t>(displayFPS, 5, 120)),
      batteryThreshold(normalizedThreshold(batteryThreshold)) {}

std::optional<int64_t> BatterySaverPolicy::normalizedThreshold(std::optional<int64_t> value) {
  // 0, 100 and anything beyond them mean no threshold, so in automatic mode running on battery is
  // then enough.
  if (value && *value >= 1 && *value <= 99) return value;
  return std::nullopt;
}

bool BatterySaverPolicy::isActive(const HostPowerState& p) const {
  switch (mode) {
    case BatterySaverMode::off: return false;
    case BatterySaverMode::always: return true;
    case BatterySaverMode::auto_:
      // Checked before the power source, so low power mode activates saving even when plugged in.
      if (p.lowPowerMode) return true;
      if (!p.onBattery) return false;
      // Stays off only when both figures are known and the charge is above the threshold. With a
      // threshold of 30, a charge of 30 is active and 31 isn't, and an unknown charge counts as
      // active.
      return !(batteryThreshold && p.batteryPercent && *p.batteryPercent > *batteryThreshold);
  }
  return false;
}

std::optional<double> BatterySaverPolicy::cpuFraction(const HostPowerState& p) const {
  // A duty of 100 is no limit at all, so it gives no value even while saving is active. 40 gives
  // 0.4.
  if (isActive(p) && vcpuDutyPercent <= 99) return double(vcpuDutyPercent) / 100.0;
  return std::nullopt;
}

double BatterySaverPolicy::minPresentInterval(const HostPowerState& p) const {
  // Seconds between frames: 30 FPS gives about 0.033, and 0 means no limit.
  return isActive(p) ? 1.0 / double(displayFPS) : 0.0;
}

std::optional<std::string> BatterySaverPolicy::reason(const HostPowerState& p) const {
  if (mode == BatterySaverMode::off) return std::nullopt;
  if (mode == BatterySaverMode::always) return "her zaman";
  if (!isActive(p)) return std::nullopt;
  // Follows the order of `isActive`, so the text names the condition that actually decided.
  if (p.lowPowerMode) return "Düşük Güç Kipi";
  if (!batteryThreshold || !p.batteryPercent) return "pil";
  // Reached only with both figures known and saving active, so the charge is at or below the
  // threshold and the ≤ in the text holds.
  return "pil %" + std::to_string(*p.batteryPercent) + " ≤ %" + std::to_string(*batteryThreshold);
}

// Explains why nothing is active and expects that to be so for every policy passed in, because it
// doesn't check it.
std::string BatterySaverPolicy::inactiveReason(const std::vector<BatterySaverPolicy>& policies,
                                               const HostPowerState& p) {
  if (!p.onBattery) return "prizde";
  bool unknown = policies.empty() || !p.batteryPercent;
  int64_t highest = 0;
  for (const auto& pol : policies) {
    // One policy without a threshold is enough to drop the comparison, since no single figure
    // would then speak for all.
    if (!pol.batteryThreshold) unknown = true;
    else highest = std::max(highest, *pol.batteryThreshold);
  }
  if (unknown) return "pilde";
  // The highest threshold covers the others: at 80% with thresholds of 20 and 50 the text is "pil
  // %80 > %50". The charge is known here, because `unknown` covers a missing one.
  return "pil %" + std::to_string(*p.batteryPercent) + " > %" + std::to_string(highest);
}

BatterySaverStatus BatterySaverStatus::make(const BatterySaverPolicy& policy,
                                            const HostPowerState& power, bool gameModeOverride) {
  // Comes first so that the override wins even over always. The configured mode is still passed
  // on.
  if (gameModeOverride) return BatterySaverStatus(policy.mode, false, gameModeReason, true);
  if (auto r = policy.reason(power)) return BatterySaverStatus(policy.mode, true, *r, false);
  if (policy.mode != BatterySaverMode::off)
    return BatterySaverStatus(policy.mode, false,
                              BatterySaverPolicy::inactiveReason({policy}, power), false);
  return BatterySaverStatus(BatterySaverMode::off, false, "kapalı", false);
}

std::map<std::string, std::string> BatterySaverStatus::userInfo() const {
  return {{"v", std::to_string(protocolVersion)},
          {"mode", toString(mode)},
          {"active", active ? "1" : "0"},
          {"reason", reason},
          {"game", gameModeOverride ? "1" : "0"}};
}

notify::UserInfo BatterySaverStatus::notificationUserInfo() const {
  notify::UserInfo out;
  for (auto& [k, v] : userInfo()) out.emplace(k, v);
  return out;
}

// Strict about the mode and the active flag, where a missing or unknown value rejects the whole
// status. The reason and the game flag are optional and fall back to defaults.
std::optional<BatterySaverStatus> BatterySaverStatus::fromUserInfo(const notify::UserInfo* info) {
  if (!info) return std::nullopt;
  const std::string* modeText = notify::textValue(*info, "mode");
  if (!modeText) return std::nullopt;
  auto mode = parseBatterySaverMode(*modeText);
  if (!mode) return std::nullopt;
  const std::string* activeText = notify::textValue(*info, "active");
  // Only "1" and "0" count, so "true" is rejected rather than read as inactive.
  if (!activeText || (*activeText != "1" && *activeText != "0")) return std::nullopt;
  bool active = *activeText == "1";
  const std::string* reasonText = notify::textValue(*info, "reason");
  std::string reason = reasonText ? trim(*reasonText, " \t\r\n") : "";
  const std::string* gameText = notify::textValue(*info, "game");
  bool game = gameText && *gameText == "1";
  // A missing or blank reason is filled in by the flags, with game mode ahead of active, so the
  // indicator has text to show.
  if (reason.empty()) reason = game ? gameModeReason : active ? "etkin" : "-";
  return BatterySaverStatus(*mode, active, reason, game);
}

std::optional<BatteryIndicator> BatteryIndicator::evaluate(const std::vector<VM>& vms,
                                                           const HostPowerState& power) {
  // Points into `vms`, so it is valid only during this call. Names and reasons are copied into the
  // result.
  std::vector<const VM*> kept;
  for (const auto& vm : vms) {
    // A live status replaces the policy entirely: a machine that reports off is left out even if
    // its policy says automatic.
    BatterySaverMode m = vm.live ? vm.live->mode : vm.policy.mode;
    if (m != BatterySaverMode::off) kept.push_back(&vm);
  }
  if (kept.empty()) return std::nullopt;
  BatteryIndicator out;
  std::set<BatterySaverMode> modes;
  for (const VM* vm : kept) {
    modes.insert(vm->live ? vm->live->mode : vm->policy.mode);
    if (vm->live) {
      if (vm->live->active) out.active.push_back({vm->name, vm->live->reason});
      if (vm->live->gameModeOverride) out.gameModeOverridden.push_back(vm->name);
    } else if (vm->policy.isActive(power)) {
      // The policy gives a reason whenever it is active, so the empty fallback isn't expected to
      // appear.
      out.active.push_back({vm->name, vm->policy.reason(power).value_or("")});
    }
  }
  // An idle reason is worked out only when no machine is saving, since `title` shows one or the
  // other.
  if (out.active.empty()) {
    std::vector<std::string> reasons;
    std::vector<BatterySaverPolicy> withoutLive;
    for (const VM* vm : kept) {
      if (vm->live) reasons.push_back(vm->live->reason);
      else withoutLive.push_back(vm->policy);
    }
    // Machines without a live status share a single text built from all their policies, while each
    // live one brings its own.
    if (!withoutLive.empty())
      reasons.push_back(BatterySaverPolicy::inactiveReason(withoutLive, power));
    out.idleReason = joinDistinct(reasons);
  }
  // Set only when the machines agree. Otherwise it stays empty, which `title` shows as mixed.
  if (modes.size() == 1) out.mode = *modes.begin();
  return out;
}

std::string BatteryIndicator::title() const {
  // `evaluate` leaves out machines that are off, so a mode that isn't always can only be
  // automatic.
  std::string word = !mode ? "Karışık" : *mode == BatterySaverMode::always ? "Her zaman" : "Otomatik";
  std::string out = "Pil: " + word;
  if (!active.empty()) {
    std::vector<std::string> reasons;
    for (const auto& a : active) reasons.push_back(a.reason);
    return out + " — tasarruf etkin (" + joinDistinct(reasons) + ")";
  }
  return out + " — tasarruf kapalı (" + idleReason.value_or("-") + ")";
}

// One line per machine, the active ones first and then those held back by game mode. With neither
// there is no detail, rather than an empty string.
std::optional<std::string> BatteryIndicator::detail() const {
  std::vector<std::string> lines;
  for (const auto& a : active) lines.push_back(a.name + ": " + a.reason);
  for (const auto& n : gameModeOverridden) lines.push_back(n + ": Oyun Kipi — tasarruf askıda");
  if (lines.empty()) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace davoz
