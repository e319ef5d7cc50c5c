// The runner's environment built from a bundle, and the network preflight before a start.
#include <sys/stat.h>

#include <iostream>

#include <nlohmann/json.hpp>

#include "base/EscapedBytes.h"
#include "core/library/LibraryText.h"
#include "core/library/ResourceLocator.h"
#include "core/library/ShareSettings.h"
#include "core/library/VMBundle.h"
#include "networking/NetdClient.h"
#include "networking/UserNATForward.h"

namespace kelto {

namespace {

const char* envFlag(bool on) { return on ? "1" : "0"; }

bool startsWith(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// Variables that make the dynamic loader run code of the variable's choosing in the runner. A
// VM bundle can come from anywhere (copied, downloaded), so its configuration may not set them.
bool isLoaderVariable(const std::string& name) { return startsWith(name, "LD_") || startsWith(name, "DYLD_"); }

// The name as a log line may show it: control characters become "?".
std::string printable(const std::string& name) {
  // The cast matters where char is signed: without it the bytes of a UTF-8 letter would compare
  // below 0x20 and turn into "?". With it they pass unchanged.
  std::string out;
  for (char ch : name) out += (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ? '?' : ch;
  return out;
}

// The text is parsed and written back in the parser's own form. One it rejects by throwing becomes
// "off", so a mistyped setting doesn't stop the environment from being built.
std::string loopbackValue(const std::string& text) {
  try {
    return vmnetd::UserNATLoopback::parse(text).description();
  } catch (const std::exception&) {
    return "off";
  }
}

std::string audioValue(bool out, bool in) {
  if (out && in) return "inout";
  if (out) return "out";
  if (in) return "in";
  return "off";
}

std::string shareMacValue(const VMConfig& c) {
  if (c.shareAllMacFiles && c.allMacFilesWritable) return "rw";
  if (c.shareAllMacFiles) return "ro";
  return "0";
}

void merge(Environment& env, const Environment& add) {
  for (const auto& [k, v] : add) env[k] = v;
}

}  // namespace

Environment VMBundle::pivlaEnvironment(const Environment& base) const {
  return pivlaEnvironment(base, ResourceLocator::current());
}

// The result is built in layers, later ones winning: the filtered base, the values from the
// configuration, then extraEnv.
Environment VMBundle::pivlaEnvironment(const Environment& base, const ResourceLocator& locator) const {
  const VMConfig& c = config;
  Environment env;
  // Inherited HV_ variables are dropped because several below are written only under a condition.
  // An HV_ISO left over from the caller's environment would otherwise reach a VM that has no ISO
  // configured.
  for (const auto& [k, v] : base)
    if (!startsWith(k, "HV_")) env[k] = v;

  env["HV_WINDOW"] = "1";
  env["HV_NAME"] = c.name;
  env["HV_CPUS"] = std::to_string(c.cpus);
  env["HV_MEM"] = std::to_string(c.memoryMB);
  env["HV_DISK"] = resolve(c.diskPath);
  env["HV_VARS"] = resolve(c.varsPath);
  env["HV_ISO_BUS"] = "both";
  env["HV_SPI_RETRIGGER"] = "0";
  if (VMConfig::isValidResolution(c.resolution)) env["HV_RESOLUTION"] = c.resolution;
  if (c.startupView != VMStartupView::last) env["HV_START_VIEW"] = toString(c.startupView);
  env["HV_BOOT_SPLASH"] = envFlag(c.bootSplash);
  merge(env, c.coherence.environment());
  merge(env, c.coherence.guestIntegrationEnvironment());
  merge(env, c.coherence.appShimsEnvironment());
  merge(env, c.coherence.cursorEnvironment());
  env["HV_PREVIEW"] = previewURL();
  env["HV_BUNDLE"] = url;

  // A product ISO configured at a place where it no longer exists is taken from this copy of
  // the application instead.
  auto exists = [&](const std::string& p) { return locator.fileExists && locator.fileExists(p); };
  auto locate = [&](const std::string& lowerName) -> std::optional<std::string> {
    if (lowerName == ResourceLocator::toolsISOName) return locator.toolsISO();
    if (lowerName == ResourceLocator::setupISOName) return locator.setupISO();
    return std::nullopt;
  };
  // The two slots are independent: with isoPaths {"", "b.iso"} HV_ISO stays unset and the second
  // path still goes to HV_ISO2, not moved up.
  if (c.isoPaths.size() >= 1 && !c.isoPaths[0].empty())
    env["HV_ISO"] = ToolsAutoAttach::relocated(resolve(c.isoPaths[0]), exists, locate);
  if (c.isoPaths.size() >= 2 && !c.isoPaths[1].empty())
    env["HV_ISO2"] = ToolsAutoAttach::relocated(resolve(c.isoPaths[1]), exists, locate);

  // Any mode other than none and shared becomes "helper"; host is one of these and is told apart
  // by HV_NET_MODE.
  env["HV_NET"] = c.network == VMNetworkMode::none ? "none" : c.network == VMNetworkMode::shared ? "user" : "helper";
  if (c.network == VMNetworkMode::host) env["HV_NET_MODE"] = "host";
  // Either variable in extraEnv withdraws the choice just made, whatever the configured mode.
  // networkPreflightMessage then finds no HV_NET and reports nothing, unless extraEnv sets HV_NET
  // itself.
  if (c.extraEnv.count("HV_VMNET") || c.extraEnv.count("HV_NET_FD")) env.erase("HV_NET");
  if (c.network == VMNetworkMode::shared) {
    std::string forwards = text::trimWhitespaceAndNewlines(c.portForwards);
    if (!forwards.empty()) env["HV_NET_FORWARD"] = forwards;
    env["HV_NET_HOST_LOOPBACK"] = loopbackValue(c.hostLoopback);
  }

  // A folder's name is bytes and JSON text is UTF-8: bytes outside it travel escaped (the runner's
  // share list unescapes the path), so no folder name can stop a start.
  nlohmann::json shares = nlohmann::json::array();
  for (const auto& f : c.sharedFolders)
    if (f.enabled)
      shares.push_back({{"name", base::escapedbytes::escape(f.name)},
                        {"path", base::escapedbytes::escape(resolve(f.hostPath))},
                        {"readOnly", f.readOnly}});
  // With no enabled folder the variable stays unset instead of holding "[]". The replace handler
  // keeps dump from throwing on a byte that isn't valid UTF-8.
  if (!shares.empty())
    env[ShareSettings::Key::shares] = shares.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  env[ShareSettings::Key::homeFolders] = envFlag(c.shareHomeFolders);
  std::string profile;
  // The comma goes before each folder but the first. With the profile off the text stays empty,
  // and the variable is still written.
  if (c.sharedProfile)
    for (auto f : c.sharedProfileFolders) profile += (profile.empty() ? "" : ",") + toString(f);
  env[ShareSettings::Key::profile] = profile;
  env[ShareSettings::Key::profileFullHome] = envFlag(c.sharedProfile && c.sharedProfileFullHome);
  env[ShareSettings::Key::macFiles] = shareMacValue(c);
  env["HV_CLIPBOARD"] = envFlag(c.sharedClipboard);
  env["HV_TIMESYNC"] = envFlag(c.timeSync);
  env["HV_ON_CLOSE"] = toString(c.onWindowClose);
  // Zero means off, so an enabled auto-pause is raised to at least one minute: 0 configured
  // minutes give "1", 15 give "15".
  env["HV_AUTOPAUSE"] = c.autoPause ? std::to_string(std::max<int64_t>(c.autoPauseMinutes, 1)) : "0";
  env["HV_AUDIO"] = audioValue(c.audioOutput, c.audioInput);
  env["HV_BATTERY_SAVER"] = BatterySaver::toString(c.batterySaver);
  // The threshold goes along only in automatic mode and within 1 to 99; a 0 or 100 is left out,
  // not clamped.
  if (c.batterySaver == VMBatterySaver::autoMode && c.batterySaverThreshold && *c.batterySaverThreshold >= 1 &&
      *c.batterySaverThreshold <= 99)
    env["HV_BATTERY_THRESHOLD"] = std::to_string(*c.batterySaverThreshold);
  env["HV_DISPLAY_QUALITY"] = DisplayQuality::toString(c.displayQuality);
  env["HV_REDUCE_EFFECTS"] = envFlag(c.reduceGuestEffects);
  env["HV_GUEST_OS"] = toString(c.guestOS);
  if (c.gpu3D)
    merge(env, VMConfig::gpu3DEnvironment(c.guestOS));
  else if (c.wantsVDisplay())
    merge(env, VMConfig::vdisplayEnvironment());
  env["HV_TOOLS_AUTO"] = envFlag(c.autoUpdateTools);
  if (c.gpu3D && c.guestOS == VMGuestOS::windows) env["HV_TOOLS_GPU"] = "1";

  // This must stay last, so that a VM's own entries, HV_ names included, replace the values
  // computed above. A loader variable is skipped with a log line and the rest still apply.
  for (const auto& [k, v] : c.extraEnv) {
    if (isLoaderVariable(k)) {
      std::cerr << "kelto: extraEnv " << printable(k) << " yok sayıldı (dinamik yükleyici değişkeni)\n";
      continue;
    }
    env[k] = v;
  }
  return env;
}

std::optional<std::string> VMBundle::networkPreflightMessage(bool helperInstalled) const {
  // Built through the same path as a real start, so extraEnv overrides count here too. An empty
  // base suffices, since HV_NET is never taken from the base.
  Environment env = pivlaEnvironment({});
  auto it = env.find("HV_NET");
  if (it == env.end() || it->second != "helper") return std::nullopt;
  if (helperInstalled) return std::nullopt;
  return vmnetd::NetdClient::missingMessage(vmnetd::NetdProtocol::socketPath);
}

}  // namespace kelto
