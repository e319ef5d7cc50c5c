#include "pivla/settings/RunnerConfig.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/Environment.h"
#include "core/library/ShareSettings.h"
#include "core/library/VMMemoryRange.h"
#include "pivla/settings/BoardSettings.h"
#include "pivla/settings/RunSettings.h"
#include "base/PathRules.h"
#include "vmm/assembly/UEFIDisplayMode.h"
#include "vmm/sharedfs/ShareSpec.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/virtio/VirtioNet.h"

extern char** environ;

namespace pivla {

namespace {

using base::envValue;

// The whole text as a decimal integer with an optional sign, blanks around it allowed.
std::optional<int64_t> integer(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string ignored(const char* name, const std::string& text, const std::string& why,
                    const std::string& used) {
  return std::string(name) + "=\"" + text + "\" yok sayıldı (" + why + "); kullanılan: " + used;
}

}  // namespace

std::map<std::string, std::string> processEnvironment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq) env.emplace(std::string(*e, static_cast<size_t>(eq - *e)), std::string(eq + 1));
  }
  return env;
}

ConfigReading readRunnerConfig(const std::map<std::string, std::string>& env,
                               const RunnerConfig::Defaults& defaults, const davoz::MonitorSettings& monitor) {
  ConfigReading out;
  RunnerConfig c;
  c.environment = env;

  c.memoryMiB = defaults.memoryMiB;
  if (auto text = envValue(env, "HV_MEM")) {
    auto v = integer(*text);
    const std::string used = std::to_string(defaults.memoryMiB) + " MiB";
    if (!v) {
      out.notes.push_back(ignored("HV_MEM", *text, "sayı değil", used));
    } else if (*v < minimumMemoryMiB || *v > maximumMemoryMiB) {
      out.notes.push_back(ignored("HV_MEM", *text,
                                  "izin verilen aralık " + std::to_string(minimumMemoryMiB) + "-" +
                                      std::to_string(maximumMemoryMiB) + " MiB",
                                  used));
    } else if (const auto host = kelto::VMMemoryRange::forHost(defaults.hostMemoryMiB);
               defaults.hostMemoryMiB > 0 && *v > host.maxMB) {
      // More than the host can back: the guest would page the host to a standstill long before
      // it booted. Clamped as the control centre bounds it.
      c.memoryMiB = static_cast<int>(host.maxMB);
      out.notes.push_back(ignored("HV_MEM", *text,
                                  "bu makinenin belleği " + std::to_string(defaults.hostMemoryMiB) +
                                      " MiB; en çok yarısı, tam GiB olarak verilebilir",
                                  std::to_string(host.maxMB) + " MiB"));
    } else {
      c.memoryMiB = static_cast<int>(*v);
    }
  }

  c.cpus = std::clamp(defaults.cpus, 1, davoz::HVMachine::maxCPUs);
  if (auto text = envValue(env, "HV_CPUS")) {
    // Out-of-range counts keep the clamp the machine always applied; only the note is new.
    c.cpus = davoz::HVMachine::cpuCountFromText(text->c_str(), defaults.cpus);
    auto v = integer(*text);
    if (!v) {
      out.notes.push_back(ignored("HV_CPUS", *text, "sayı değil", std::to_string(c.cpus)));
    } else if (*v != c.cpus) {
      out.notes.push_back(ignored("HV_CPUS", *text,
                                  "izin verilen aralık 1-" + std::to_string(davoz::HVMachine::maxCPUs),
                                  std::to_string(c.cpus)));
    }
  }

  if (auto text = envValue(env, "HV_DISK_GB")) {
    if (auto v = integer(*text)) {
      c.diskGB = *v;
      c.environment["HV_DISK_GB"] = std::to_string(*v);
    } else {
      out.notes.push_back(ignored("HV_DISK_GB", *text, "sayı değil", "64 GB"));
      c.environment.erase("HV_DISK_GB");
    }
  }

  if (auto text = envValue(env, "HV_NVME_QUEUES")) {
    auto v = integer(*text);
    if (!v) {
      out.notes.push_back(ignored("HV_NVME_QUEUES", *text, "sayı değil", "1 kuyruk çifti"));
      c.environment.erase("HV_NVME_QUEUES");
    } else if (*v < 1 || *v > 15) {
      // The controller grants at most fifteen I/O queue pairs: 16 and more give fifteen.
      const int64_t used = *v < 1 ? 1 : 15;
      out.notes.push_back(ignored("HV_NVME_QUEUES", *text, "izin verilen aralık 1-15",
                                  std::to_string(used) + " kuyruk çifti"));
      c.environment["HV_NVME_QUEUES"] = std::to_string(used);
    } else {
      c.environment["HV_NVME_QUEUES"] = std::to_string(*v);
    }
  }

  if (auto text = envValue(env, "HV_SHUTDOWN_TIMEOUT"); text && !text->empty()) {
    char* end = nullptr;
    const double v = std::strtod(text->c_str(), &end);
    if (end == text->c_str() || *end != '\0' || std::isnan(v)) {
      out.notes.push_back(ignored("HV_SHUTDOWN_TIMEOUT", *text, "sayı değil", "60 sn"));
      c.environment.erase("HV_SHUTDOWN_TIMEOUT");
    } else {
      c.shutdownTimeoutSeconds = v;
      // Zero is the documented way to skip the guest's shutdown; a negative value does the same,
      // which its writer may not have meant.
      if (v < 0) {
        out.notes.push_back("HV_SHUTDOWN_TIMEOUT=\"" + *text +
                            "\" sıfırdan küçük: SIGTERM konuğun kapanmasını beklemeden çıkar");
      } else if (v > maxShutdownTimeoutSeconds) {
        // inf and an overflowing 1e400 parse too; the exit path takes a week for them.
        out.notes.push_back("HV_SHUTDOWN_TIMEOUT=\"" + *text + "\" bir haftadan uzun; kullanılan: " +
                            std::to_string(static_cast<int64_t>(maxShutdownTimeoutSeconds)) + " sn");
      }
    }
  }

  // The display and agent switches fall back without failing the run; the line says what the
  // machine got instead of an unknown word.
  if (auto text = envValue(env, "HV_GPU"); text && !text->empty()) {
    if (defaults.linuxBoard && *text != "1" && *text != "0") {
      out.notes.push_back(ignored("HV_GPU", *text, "1 ya da 0 olmalı", "görüntü aygıtı yok"));
    } else if (!defaults.linuxBoard && !davoz::UEFIDisplayModes::fromRawValue(*text)) {
      out.notes.push_back(ignored("HV_GPU", *text, "ramfb, virtio, both ya da vdisplay olmalı", "ramfb"));
    }
  }
  if (auto text = envValue(env, "HV_AGENT"); text && *text != "0" && *text != "1") {
    out.notes.push_back(ignored("HV_AGENT", *text, "0 ya da 1 olmalı", "1 (ajan kapısı açık)"));
  }

  if (auto text = envValue(env, "HV_NET_MAC")) {
    auto mac = davoz::VirtioNet::parseMAC(*text);
    if (!mac) {
      out.notes.push_back(ignored("HV_NET_MAC", *text, "geçersiz adres",
                                  "disk yolundan türetilen adres"));
      c.environment.erase("HV_NET_MAC");
    } else if ((*mac)[0] & 1) {
      // The group bit: a NIC owning a multicast or broadcast address breaks every peer's
      // neighbour tables.
      out.refusal = "HV_NET_MAC=\"" + *text + "\" kabul edilmez: çok noktaya/genel yayın adresi (" +
                    davoz::VirtioNet::macText(*mac) + ")";
      return out;
    } else {
      c.netMAC = mac;
    }
  }

  if (auto text = envValue(env, kelto::ShareSettings::Key::shares)) {
    bool ok = false;
    size_t entries = 0;
    try {
      const auto list = nlohmann::json::parse(*text);
      ok = list.is_array();
      entries = ok ? list.size() : 0;
    } catch (const std::exception&) {
    }
    const auto shares = ok ? davoz::ShareSpec::parseList(*text) : std::vector<davoz::ShareSpec>{};
    if (ok && entries > 0 && shares.empty()) {
      // One bad entry makes the device drop the whole list.
      out.notes.push_back(ignored(kelto::ShareSettings::Key::shares, *text,
                                  "bir öğede name, path ya da readOnly eksik ya da yanlış türde", "paylaşım yok"));
    } else if (!ok) {
      out.notes.push_back(ignored(kelto::ShareSettings::Key::shares, *text, "JSON dizisi değil", "paylaşım yok"));
      c.environment.erase(kelto::ShareSettings::Key::shares);
    } else {
      // An entry the device leaves out would otherwise be missing in the guest without a word
      // (a folder that is not there the device names itself when it skips it).
      for (const auto& share : shares) {
        const std::string name = share.name.empty() ? "(adsız)" : share.name;
        std::string why;
        if (share.path.empty()) {
          why = "yolu yok";
        } else if (!davoz::ShareSpec::isValidName(share.name)) {
          why = "adı geçersiz";
        }
        if (!why.empty()) {
          out.notes.push_back(std::string(kelto::ShareSettings::Key::shares) + ": \"" + name + "\" paylaşımı (" +
                              why + ")");
        }
      }
    }
  }

  if (auto text = envValue(env, "HV_CONTROL")) c.controlPipe = *text;
  c.varsPath = envValue(env, "HV_VARS");
  // The window got the checked environment: a setting refused above is absent for it too.
  c.window = WindowSettings::fromEnvironment(c.environment, base::paths::homeFolder());
  c.agent = AgentSettings::fromEnvironment(c.environment, base::paths::homeFolder());
  c.integration = IntegrationSettings::fromEnvironment(c.environment, base::paths::homeFolder());
  c.gameMode = GameModeSettings::fromEnvironment(c.environment);
  c.hostPower = HostPowerSettings::fromEnvironment(c.environment);
  c.network = vmnetd::NetworkSettings::fromEnvironment(c.environment);
  c.suspend = pivla::settings::readSuspendSettings(c.environment);

  c.board = settings::readBoardSpec(c.environment);
  if (c.board.disk) c.board.disk->sizeGB = c.diskGB;
  c.board.network.mac = c.netMAC;

  c.monitor = monitor;

  out.config = std::move(c);
  return out;
}

std::optional<UIDemoRequest> readUIDemoRequest(const std::map<std::string, std::string>& env) {
  auto mode = envValue(env, "HV_UI_DEMO");
  if (!mode || mode->empty()) return std::nullopt;
  return UIDemoRequest{*mode, WindowSettings::fromEnvironment(env, base::paths::homeFolder())};
}

}  // namespace pivla
