/*
 * Turns the environment map into the typed specification the board is built from. readBoardSpec
 * reads the disks, firmware, network and input itself and calls one reader per device folder for
 * the rest; the virtio-gpu reader in turn calls the 3D reader, and the virtual display reader
 * calls its statistics reader. No state is kept between calls. The local helpers report no errors:
 * unusable text becomes an empty optional or 0. Switches compare exact text, so a test for not "0"
 * is on when the variable is absent, while a test for "1" is off.
 */
#include "pivla/settings/BoardSettings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <string_view>

#include "vmm/display/EDID.h"
#include "vmm/display/vdisplay/VDisplayStats.h"
#include "vmm/gpu3d/GPU3DRendererFactory.h"
#include "vmm/input/GameMode.h"
#include "core/library/ShareSettings.h"
#include "vmm/sharedfs/ShareSpec.h"
#include "vmm/virtio/VirtioNet.h"

namespace pivla::settings {

namespace {

// Folds an empty text into an absent one, so that a variable set to nothing does not produce a
// disk or an image with an empty path.
std::optional<std::string> presentText(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

// The parse must end exactly at the end of the text, so "64GB", "64 " and a number too large for
// `Int` all give nothing. std::from_chars also refuses a leading "+", but takes a "-" for signed
// types: "-1" comes back as -1, and callers get it unchanged.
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
std::optional<uint16_t> bootMenuWaitSetting(const base::Environment& env) {
  auto it = env.find("HV_BOOT_MENU_WAIT");
  if (it == env.end()) return std::nullopt;
  const std::string& raw = it->second;
  // Only blanks and tabs are trimmed. The view made below points into the map's own string, so
  // nothing is copied.
  size_t b = raw.find_first_not_of(" \t");
  if (b == std::string::npos) return std::nullopt;
  size_t e = raw.find_last_not_of(" \t");
  std::string_view text(raw.data() + b, e - b + 1);
  bool negative = false;
  // One sign at most is removed; in "+-5" the "-" then fails the digit test.
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checking after each digit keeps the value at 65535 or less before the next multiplication,
    // so the largest intermediate result is 655359 and 32 bits cannot overflow however long the
    // text is.
    if (value > 0xFFFF) return std::nullopt;
  }
  // "-0" passes as 0, while "-5" gives nothing.
  if (negative && value != 0) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// The zero-based number of I/O queue pairs granted for the variable's text: one less than a whole
// number of queues (a leading "+" allowed), 0 below two, 14 from sixteen up, 0 for anything else.
uint32_t grantedQueues(const char* value) {
  if (!value) return 0;
  std::string_view text(value);
  // std::from_chars does not accept a "+", so one is removed first; a second one makes the text
  // unusable.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || text[0] == '+') return 0;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  // Zero, one and negative numbers end here, so the subtraction below yields at least 1 before the
  // cast to unsigned.
  if (n < 2) return 0;
  // "15" and "16" both give 14: the first through the subtraction, the second through this cap.
  if (n >= 16) return 14;
  return static_cast<uint32_t>(n - 1);
}

// A whole decimal number with an optional sign, nothing around it; 0 when absent or not one.
int64_t audioInteger(const base::Environment& env, const char* name) {
  auto it = env.find(name);
  if (it == env.end()) return 0;
  const std::string& s = it->second;
  size_t i = 0;
  bool negative = false;
  // The increment steps past the sign in the same expression; a text that is only a sign is then
  // caught by the length test.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return 0;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    // The bound leaves room for any next digit, so the step below cannot overflow. The largest
    // magnitude accepted is 9223372036854775799, and negating it at the end cannot overflow
    // either.
    if (v > (INT64_MAX - 9) / 10) return 0;  // out of range counts as not an integer
    v = v * 10 + (s[i] - '0');
  }
  return negative ? -v : v;
}

}  // namespace

davoz::BoardSpec readBoardSpec(const base::Environment& env) {
  using davoz::BoardSpec;
  BoardSpec spec;
  // Without a non-empty path there is no disk at all, and HV_DISK_RO and HV_DISK_GB are not looked
  // at.
  if (auto path = presentText(base::envValue(env, "HV_DISK"))) {
    BoardSpec::Disk disk;
    disk.path = *path;
    disk.readOnly = base::envValue(env, "HV_DISK_RO") == "1";
    // "128" gives 128; an absent value or one like "128GB" gives 64.
    disk.sizeGB = wholeNumber<int64_t>(base::envValue(env, "HV_DISK_GB")).value_or(64);
    spec.disk = std::move(disk);
  }
  spec.iso = presentText(base::envValue(env, "HV_ISO"));
  spec.iso2 = presentText(base::envValue(env, "HV_ISO2"));
  // Any text other than these two exact, lower-case names keeps the bus the spec starts with.
  if (auto bus = base::envValue(env, "HV_ISO_BUS")) {
    if (*bus == "nvme") spec.isoBus = BoardSpec::ISOBus::nvme;
    if (*bus == "ahci") spec.isoBus = BoardSpec::ISOBus::ahci;
  }
  spec.firmware.acpi = base::envValue(env, "HV_ACPI") != "0";
  spec.firmware.powerButton = base::envValue(env, "HV_PWRBTN") != "0";
  spec.firmware.edidACPI = base::envValue(env, "HV_EDID_ACPI") == "1";
  spec.firmware.resolution = davoz::UEFIVarStore::parseResolution(base::envValue(env, "HV_RESOLUTION"));
  spec.firmware.bootMenuWait = bootMenuWaitSetting(env);
  spec.network.fd = wholeNumber<int32_t>(base::envValue(env, "HV_NET_FD"));
  spec.network.vmnet = base::envValue(env, "HV_VMNET");
  if (auto text = base::envValue(env, "HV_NET_MAC")) spec.network.mac = davoz::VirtioNet::parseMAC(*text);
  spec.display.window = base::envValue(env, "HV_WINDOW") == "1";
  // HV_GPU has two readers: here "1" is a switch, while readUEFIDisplaySettings takes the same
  // text as the name of a display mode. A new value has to be considered in both.
  spec.display.linuxGPU = base::envValue(env, "HV_GPU") == "1";
  spec.display.windowGPUOnBoard = base::envValue(env, "HV_DISPLAY") == "virtio";
  spec.input.usb = base::envValue(env, "HV_USB") != "0";
  // The second argument is the preference that applies when the text decides nothing; here it is
  // off.
  spec.input.usbGameDevices = davoz::GameModeConfig::extraUSBDevices(base::envValue(env, "HV_GAME_USB"), false);
  spec.uefiDisplay = readUEFIDisplaySettings(env);
  spec.gpu = readVirtioGPUSettings(env);
  spec.vdisplay = readVDisplaySettings(env);
  spec.storage = readStorageSettings(env);
  spec.audio = readAudioSettings(env);
  spec.sharedFolders = readVirtioFSSettings(env, davoz::expandTilde("~"));
  spec.agentPort = base::envValue(env, "HV_AGENT") != "0";
  return spec;
}

davoz::UEFIDisplaySettings readUEFIDisplaySettings(const base::Environment& env) {
  using davoz::UEFIDisplayMode;
  davoz::UEFIDisplaySettings s;
  // An unknown name explicitly selects ramfb, whereas an absent variable leaves the struct's own
  // mode.
  if (const std::string* gpu = base::envFind(env, "HV_GPU"))
    s.mode = davoz::UEFIDisplayModes::fromRawValue(*gpu).value_or(UEFIDisplayMode::ramfb);
  if (const std::string* size = base::envFind(env, "HV_GPU_SIZE")) s.size = davoz::UEFIDisplayModes::parseSize(*size);
  // Only the exact text "0380" selects 0x038000; "380" or "0x0380" gives 0x030000.
  s.gpuClassCode = base::envIs(env, "HV_GPU_CLASS", "0380") ? 0x038000 : 0x030000;
  s.requireEDID = !base::envIs(env, "HV_GPU_REQUIRE_EDID", "0");
  return s;
}

davoz::VirtioGPUSettings readVirtioGPUSettings(const base::Environment& env) {
  using davoz::VirtioGPUSettings;
  VirtioGPUSettings s;
  if (auto v = base::envValue(env, "HV_GPU_LAYOUT")) s.layout = VirtioGPUSettings::parseLayout(*v);
  s.bootDecode = base::envValue(env, "HV_GPU_BOOT_DECODE") != "0";
  s.blob = base::envValue(env, "HV_GPU_BLOB") == "1";
  if (auto v = base::envValue(env, "HV_GPU_STATS")) s.statsInterval = VirtioGPUSettings::parseStatsInterval(*v);
  s.earlyConfigIRQ = base::envValue(env, "HV_GPU_EARLY_CONFIG_IRQ") == "1";
  s.traceVirtio = base::envValue(env, "HV_TRACE_VIRTIO") == "1";
  // The mere presence of HV_TRACE turns the log on, even with the value "0". The virtio trace
  // implies the log too, so `traceVirtio` has to be set before this line.
  s.commandLog = base::envValue(env, "HV_TRACE").has_value() || s.traceVirtio;
  if (auto v = base::envValue(env, "HV_EDID_NATIVE")) {
    // Whether the variable was set is recorded apart from what its text parsed to.
    s.edidNativeGiven = true;
    s.edidNative = davoz::EDID::parseNativeSize(*v);
  }
  s.split3D = base::envValue(env, "HV_GPU3D_SPLIT") == "1";
  s.gpu3d = readGPU3DSettings(env);
  return s;
}

davoz::GPU3DSettings readGPU3DSettings(const base::Environment& env) {
  using davoz::GPU3DSettings;
  GPU3DSettings s;
  const std::string* on = base::envFind(env, "HV_GPU3D");
  s.enabled = on && *on == "1";
  if (const std::string* bar64 = base::envFind(env, "HV_GPU3D_BAR64")) {
    if (*bar64 == "1") s.bar64 = true;
    if (*bar64 == "0") s.bar64 = false;
  }
  // The first name present decides, even when its value cannot be used.
  const std::string* size = base::envFind(env, "HV_GPU3D_HOSTVIS_MB");
  // With HV_GPU3D_HOSTVIS_MB "abc" and HV_GPU3D_HOSTMEM_MB "256", the 256 is ignored.
  if (!size) size = base::envFind(env, "HV_GPU3D_HOSTMEM_MB");
  if (size) s.hostVisibleMiB = GPU3DSettings::parseUnsigned(*size);
  if (const std::string* renderer = base::envFind(env, "HV_GPU3D_RENDERER")) s.renderer = *renderer;
  // Lower-casing comes after the override so that the name matches in any letter case. The lambda
  // takes an unsigned char because std::tolower is undefined for negative values other than EOF.
  std::transform(s.renderer.begin(), s.renderer.end(), s.renderer.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  if (const std::string* lib = base::envFind(env, "HV_GPU3D_VIRGL_LIB")) s.virglLibrary = *lib;
  if (const std::string* flags = base::envFind(env, "HV_GPU3D_VIRGL_FLAGS")) {
    s.virglFlags = davoz::GPU3DRendererFactory::parseFlags(*flags);
  }
  if (const std::string* stats = base::envFind(env, "HV_GPU3D_STATS")) s.statsInterval = GPU3DSettings::parseInterval(*stats);
  const std::string* rejects = base::envFind(env, "HV_GPU3D_LOG_REJECTS");
  s.logRejects = rejects && *rejects == "1";
  return s;
}

davoz::VDisplaySettings readVDisplaySettings(const base::Environment& env) {
  // The values are matched by position, so their order must follow the struct's members; swapping
  // the two booleans would still compile.
  return {base::envIs(env, "HV_VDISPLAY_CURSOR", "1"), base::envIs(env, "HV_TRACE_VDISPLAY", "1"),
          readVDisplayStatsSettings(env)};
}

davoz::VDisplayStatsSettings readVDisplayStatsSettings(const base::Environment& env) {
  using davoz::VDisplayStats;
  davoz::VDisplayStatsSettings s;
  s.enabled = VDisplayStats::parseEnabled(base::envText(env, "HV_VDISPLAY_STATS"));
  s.perFrame = VDisplayStats::parseEnabled(base::envText(env, "HV_VDISPLAY_FRAMES"));
  s.interval = VDisplayStats::parseInterval(base::envText(env, "HV_VDISPLAY_STATS_SEC"));
  return s;
}

davoz::StorageSettings readStorageSettings(const base::Environment& env) {
  davoz::StorageSettings s;
  // Warming is off exactly for "0".
  s.cloneWarmup = !base::envIs(env, "HV_DISK_WARMUP", "0");
  // Asynchronous disk I/O is on unless the variable is exactly "0".
  s.asyncIO = !base::envIs(env, "HV_NVME_ASYNC", "0");
  // "8" gives 7 I/O queue pairs, and an absent or unusable text gives 0.
  s.nvmeQueues = grantedQueues(base::envText(env, "HV_NVME_QUEUES"));
  return s;
}

davoz::AudioSettings readAudioSettings(const base::Environment& env) {
  davoz::AudioSettings s;
  s.mode = davoz::AudioModes::fromText(base::envValue(env, "HV_AUDIO"));
  s.host.idleStopEnabled = !base::envIs(env, "HV_AUDIO_IDLE_STOP", "0");
  // Negative numbers pass through: "-5" is stored as -5, here and for the delay below.
  s.host.statsInterval = audioInteger(env, "HV_AUDIO_STATS");
  s.host.testStartDelayMs = audioInteger(env, "HV_AUDIO_TEST_START_DELAY_MS");
  s.trace = base::envIs(env, "HV_TRACE_AUDIO", "1");
  return s;
}

davoz::VirtioFSSettings readVirtioFSSettings(const base::Environment& env, const std::string& homeDir) {
  davoz::VirtioFSSettings s;
  s.enabled = !base::envIs(env, "HV_VIRTIOFS", "0");
  s.trace = base::envIs(env, "HV_TRACE_FS", "1");
  // A device that is off needs no shares: nothing is read for it.
  if (s.enabled) s.shares = kelto::ShareSettings::shares(env, homeDir);
  return s;
}

}  // namespace pivla::settings
