#include "platform/power/PowerSources.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>

namespace power {

namespace {

namespace fs = std::filesystem;

// One line of a sysfs attribute, without its line end; absent when unreadable.
std::optional<std::string> readAttribute(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  if (in.bad()) return std::nullopt;
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ' || line.back() == '\r'))
    line.pop_back();
  return line;
}

std::optional<int64_t> readInteger(const fs::path& path) {
  auto text = readAttribute(path);
  if (!text || text->empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || p != text->data() + text->size()) return std::nullopt;
  return v;
}

PowerSource readSupply(const fs::path& dir) {
  PowerSource src;
  src.name = dir.filename().string();
  std::string type = readAttribute(dir / "type").value_or("Unknown");
  src.type = type;
  if (type == "Mains" || type == "USB") {
    src.online = readInteger(dir / "online").value_or(0) == 1;
  } else if (type == "Battery") {
    // Peripherals (a mouse, a keyboard) report scope "Device"; the machine's battery does not.
    if (readAttribute(dir / "scope").value_or("") != "Device") src.type = kInternalBattery;
    src.status = readAttribute(dir / "status").value_or("");
    if (auto cap = readInteger(dir / "capacity")) {
      src.currentCapacity = cap;
      src.maxCapacity = 100;
    } else if (auto now = readInteger(dir / "energy_now")) {
      src.currentCapacity = now;
      src.maxCapacity = readInteger(dir / "energy_full");
    } else if (auto charge = readInteger(dir / "charge_now")) {
      src.currentCapacity = charge;
      src.maxCapacity = readInteger(dir / "charge_full");
    }
  }
  return src;
}

}  // namespace

std::optional<PowerSourcesInfo> copyPowerSourcesInfo(const std::string& sysRoot) {
  fs::path root = fs::path(sysRoot) / "class" / "power_supply";
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> dirs;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    dirs.push_back(it->path());
  }
  // Directory order is arbitrary; a stable order keeps "the first internal battery" stable.
  std::sort(dirs.begin(), dirs.end());
  PowerSourcesInfo info;
  bool anyExternal = false, externalOnline = false, internalDischarging = false;
  for (const auto& dir : dirs) {
    PowerSource src = readSupply(dir);
    if (src.type == "Mains" || src.type == "USB") {
      anyExternal = true;
      externalOnline = externalOnline || src.online;
    }
    if (src.type == kInternalBattery && src.status == "Discharging") internalDischarging = true;
    info.sources.push_back(std::move(src));
  }
  bool onBattery = anyExternal ? !externalOnline : internalDischarging;
  info.providingType = onBattery ? kBatteryPower : kACPower;
  return info;
}

bool isLowPowerModeEnabled(const std::string& sysRoot) {
  auto profile =
      readAttribute(fs::path(sysRoot) / "firmware" / "acpi" / "platform_profile");
  return profile && *profile == "low-power";
}

}  // namespace power
