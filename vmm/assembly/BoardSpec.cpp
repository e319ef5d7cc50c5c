#include "vmm/assembly/BoardSpec.h"

#include "base/Environment.h"

#include <charconv>
#include <string_view>

#include "vmm/input/GameMode.h"
#include "vmm/virtio/VirtioNet.h"

namespace davoz {

namespace {

std::optional<std::string> presentText(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

template <class Int>
std::optional<Int> wholeNumber(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  Int v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return v;
}

// "HV_BOOT_MENU_WAIT" when it is a decimal 0...65535 (blanks around it allowed); nothing for
// anything else.
std::optional<uint16_t> bootMenuWaitSetting(const BoardSpec::Settings& env) {
  auto it = env.find("HV_BOOT_MENU_WAIT");
  if (it == env.end()) return std::nullopt;
  const std::string& raw = it->second;
  size_t b = raw.find_first_not_of(" \t");
  if (b == std::string::npos) return std::nullopt;
  size_t e = raw.find_last_not_of(" \t");
  std::string_view text(raw.data() + b, e - b + 1);
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 0xFFFF) return std::nullopt;
  }
  if (negative && value != 0) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace

BoardSpec BoardSpec::fromSettings(const Settings& env) {
  BoardSpec spec;
  if (auto path = presentText(base::envValue(env, "HV_DISK"))) {
    Disk disk;
    disk.path = *path;
    disk.readOnly = base::envValue(env, "HV_DISK_RO") == "1";
    disk.sizeGB = wholeNumber<int64_t>(base::envValue(env, "HV_DISK_GB")).value_or(64);
    spec.disk = std::move(disk);
  }
  spec.iso = presentText(base::envValue(env, "HV_ISO"));
  spec.iso2 = presentText(base::envValue(env, "HV_ISO2"));
  if (auto bus = base::envValue(env, "HV_ISO_BUS")) {
    if (*bus == "nvme") spec.isoBus = ISOBus::nvme;
    if (*bus == "ahci") spec.isoBus = ISOBus::ahci;
  }
  spec.firmware.acpi = base::envValue(env, "HV_ACPI") != "0";
  spec.firmware.powerButton = base::envValue(env, "HV_PWRBTN") != "0";
  spec.firmware.edidACPI = base::envValue(env, "HV_EDID_ACPI") == "1";
  spec.firmware.resolution = UEFIVarStore::parseResolution(base::envValue(env, "HV_RESOLUTION"));
  spec.firmware.bootMenuWait = bootMenuWaitSetting(env);
  spec.network.fd = wholeNumber<int32_t>(base::envValue(env, "HV_NET_FD"));
  spec.network.vmnet = base::envValue(env, "HV_VMNET");
  if (auto text = base::envValue(env, "HV_NET_MAC")) spec.network.mac = VirtioNet::parseMAC(*text);
  spec.display.window = base::envValue(env, "HV_WINDOW") == "1";
  spec.display.linuxGPU = base::envValue(env, "HV_GPU") == "1";
  spec.display.windowGPUOnBoard = base::envValue(env, "HV_DISPLAY") == "virtio";
  spec.input.usb = base::envValue(env, "HV_USB") != "0";
  spec.input.usbGameDevices = GameModeConfig::extraUSBDevices(base::envValue(env, "HV_GAME_USB"), false);
  spec.uefiDisplay = UEFIDisplaySettings::fromEnvironment(env);
  spec.gpu = VirtioGPUSettings::fromEnvironment(env);
  spec.vdisplay = VDisplaySettings::fromEnvironment(env);
  spec.storage = StorageSettings::fromEnvironment(env);
  spec.audio = AudioSettings::fromEnvironment(env);
  spec.sharedFolders = VirtioFSSettings::fromEnvironment(env, expandTilde("~"));
  spec.agentPort = base::envValue(env, "HV_AGENT") != "0";
  return spec;
}

}  // namespace davoz
