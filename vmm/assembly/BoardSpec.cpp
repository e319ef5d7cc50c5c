#include "vmm/assembly/BoardSpec.h"

#include "base/Environment.h"

#include <charconv>

#include "vmm/input/GameMode.h"
#include "vmm/machine/FwCfg.h"
#include "vmm/virtio/VirtioNetPCI.h"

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
  spec.firmware.bootMenuWait = FwCfg::bootMenuWaitSetting(env);
  spec.network.fd = wholeNumber<int32_t>(base::envValue(env, "HV_NET_FD"));
  spec.network.vmnet = base::envValue(env, "HV_VMNET");
  if (auto text = base::envValue(env, "HV_NET_MAC")) spec.network.mac = VirtioNetPCI::parseMAC(*text);
  spec.display.window = base::envValue(env, "HV_WINDOW") == "1";
  spec.display.linuxGPU = base::envValue(env, "HV_GPU") == "1";
  spec.display.windowGPUOnBoard = base::envValue(env, "HV_DISPLAY") == "virtio";
  spec.input.usb = base::envValue(env, "HV_USB") != "0";
  spec.input.usbGameDevices = GameModeConfig::extraUSBDevices(env, false);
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
