#include "vmm/integration/URLSchemePolicy.h"

#include <array>
#include <set>

#include "vmm/integration/JSONFields.h"
#include "vmm/integration/TextRules.h"
#include "vmm/integration/WindowsCommandLine.h"

namespace davoz {

URLSchemeHandler::URLSchemeHandler(const std::string& scheme, std::string command,
                                   std::optional<std::string> displayName)
    : scheme(textrules::lower(scheme)), command(std::move(command)), displayName(std::move(displayName)) {}

nlohmann::json URLSchemeHandler::toJSON() const {
  nlohmann::json j = {{"scheme", scheme}, {"command", command}};
  if (displayName) j["displayName"] = *displayName;
  return j;
}

std::optional<URLSchemeHandler> URLSchemeHandler::fromJSON(const nlohmann::json& j) {
  auto scheme = jsonfields::requiredString(j, "scheme");
  auto command = jsonfields::requiredString(j, "command");
  auto name = jsonfields::optionalString(j, "displayName");
  if (!scheme || !command || !name) return std::nullopt;
  URLSchemeHandler h;
  h.scheme = *scheme;
  h.command = *command;
  h.displayName = *name;
  return h;
}

namespace {

// Function-local statics: C++ initialises them once even when threads race to the first call.
const std::set<std::string>& reserved() {
  static const std::set<std::string> s = {
      "http",     "https",          "file",     "ftp",       "ftps",        "sftp",         "ssh",
      "telnet",   "mailto",         "news",     "nntp",      "about",       "data",         "javascript",
      "blob",     "ws",             "wss",      "afp",       "smb",         "nfs",          "vnc",
      "rdp",      "tel",            "sms",      "facetime",  "facetime-audio", "imessage",  "message",
      "maps",     "itms",           "itms-apps", "itms-services", "macappstore", "macappstores", "applescript",
      "help",     "x-apple-helpbasic", "webcal", "feed",     "tavrin",      "kelto",        "dravo"};
  return s;
}

const std::set<std::string>& windowsInternal() {
  static const std::set<std::string> s = {"ms-settings",
                                          "ms-windows-store",
                                          "search-ms",
                                          "search",
                                          "microsoft-edge",
                                          "microsoft-edge-holographic",
                                          "ms-availablenetworks",
                                          "ms-actioncenter",
                                          "ms-screenclip",
                                          "ms-screensketch",
                                          "ms-get-started",
                                          "ms-cxh",
                                          "ms-cxh-full",
                                          "ms-aad-brokerplugin",
                                          "ms-msdt",
                                          "ms-officecmd",
                                          "ms-appinstaller",
                                          "ms-contact-support",
                                          "ms-gamebar",
                                          "ms-gamebarservices",
                                          "ms-gamingoverlay",
                                          "ms-people",
                                          "ms-photos",
                                          "ms-clock",
                                          "ms-calculator",
                                          "ms-defaultlocationui",
                                          "ms-device-enrollment",
                                          "ms-inputapp",
                                          "ms-lockscreencomponent-primaryfacing",
                                          "ms-wcrv",
                                          "ms-widgets",
                                          "ms-search",
                                          "ms-taskswitcher",
                                          "ms-retaildemo",
                                          "ms-quick-assist",
                                          "ms-wpc",
                                          "res",
                                          "mk",
                                          "its",
                                          "ms-its",
                                          "mhtml",
                                          "shell",
                                          "windowsdefender",
                                          "windows-feedback",
                                          "read",
                                          "microsoft.windows.camera",
                                          "callto",
                                          "ldap",
                                          "mms",
                                          "rlogin",
                                          "tn3270",
                                          "xboxliveapp-1297287741",
                                          "msonedrivesyncserviceclient"};
  return s;
}

const std::set<std::string>& componentExecutables() {
  static const std::set<std::string> s = {"rundll32.exe", "rundll32",         "explorer.exe",
                                          "explorer",     "control.exe",      "shellhost.exe",
                                          "launchwinapp.exe", "cmd.exe",      "mshta.exe"};
  return s;
}

constexpr std::array<const char*, 8> kComponentFolders = {
    "internet explorer", "windows media player", "windows defender",     "windows nt",
    "windows mail",      "windows photo viewer", "windows sidebar",      "windows security"};
constexpr std::array<const char*, 3> kSystemRootAliases = {"%systemroot%", "%windir%", "\\systemroot"};

}  // namespace

bool URLSchemePolicy::isValidScheme(const std::string& scheme) {
  std::u32string cps = textrules::scalars(scheme);
  if (cps.empty() || cps.size() > 64) return false;
  auto letter = [](char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(cps[0])) return false;
  for (char32_t c : cps)
    if (!(letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return false;
  // Ill-formed bytes decode to U+FFFD and are refused above, so the scalars are the bytes.
  return true;
}

bool URLSchemePolicy::isReserved(const std::string& scheme) {
  const std::string s = textrules::lower(scheme);
  return reserved().count(s) || textrules::startsWith(s, "x-apple") || textrules::startsWith(s, "com.apple");
}

bool URLSchemePolicy::isWindowsInternal(const std::string& scheme) {
  const std::string s = textrules::lower(scheme);
  using textrules::startsWith;
  return windowsInternal().count(s) || startsWith(s, "windows.") || startsWith(s, "ms-windows-") ||
         startsWith(s, "microsoft.windows.") || startsWith(s, "ms-settings");
}

bool URLSchemePolicy::isRoutable(const std::string& scheme) {
  return isValidScheme(scheme) && !isReserved(scheme) && !isWindowsInternal(scheme);
}

bool URLSchemePolicy::defaultEnabled(const std::string& scheme, const std::optional<std::string>& command,
                                     bool hasMacHandler) {
  return isRoutable(scheme) && !hasMacHandler && (!command || !isWindowsComponent(*command));
}

bool URLSchemePolicy::isWindowsComponent(const std::string& command) {
  auto words = WindowsCommandLine::split(command);
  if (words.empty()) return false;
  std::string program = textrules::lower(words.front());
  if (program.empty()) return false;
  for (char& c : program)
    if (c == '/') c = '\\';
  for (const char* alias : kSystemRootAliases)
    if (textrules::startsWith(program, alias)) program = "c:\\windows" + program.substr(std::string(alias).size());
  if (program.find('\\') == std::string::npos) return componentExecutables().count(program) > 0;
  // Character positions: the program may begin with a non-ASCII letter.
  std::u32string cps = textrules::scalars(program);
  if (cps.size() < 4 || cps[1] != ':' || cps[2] != '\\') return false;
  std::string rest = textrules::utf8(std::u32string_view(cps).substr(3));
  if (textrules::startsWith(rest, "windows\\")) return true;
  if (textrules::startsWith(rest, "program files\\")) {
    rest = rest.substr(14);
  } else if (textrules::startsWith(rest, "program files (x86)\\")) {
    rest = rest.substr(20);
  } else {
    return false;
  }
  for (const char* folder : kComponentFolders)
    if (textrules::startsWith(rest, std::string(folder) + "\\")) return true;
  return false;
}

}  // namespace davoz
