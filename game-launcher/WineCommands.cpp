/*
 * Builds argument vectors, a shell rendering and a DLL copy list; nothing here starts a process or
 * touches the disk. LaunchPlan::shellLine passes its paths, values and arguments through
 * shellQuoted, whereas the vectors hold raw, unquoted words. The fixed lists are function-local
 * statics, built on first use and returned by reference.
 */
#include "game-launcher/WineCommands.h"

#include "game-launcher/Text.h"

namespace gamelauncher {

std::string shellQuoted(const std::string& word) {
  // Without the quotes an empty word would vanish from the shell line.
  if (word.empty()) return "''";
  bool plain = true;
  text::forEachScalar(word, [&](char32_t c, std::string_view) {
    if (!plain) return;
    // Non-ASCII letters stay bare too, so Çöp needs no quotes while a space or $ does. Malformed
    // UTF-8 arrives as U+FFFD, which is in none of these categories, and forces quoting.
    if (text::isLetter(c) || text::isMark(c) || text::isNumber(c)) return;
    switch (c) {
      case '-': case '_': case '.': case '/': case '=': case ':': case ',': case '+': case '@':
      case '%':
        return;
      default:
        plain = false;
    }
  });
  if (plain) return word;
  std::string out = "'";
  for (char c : word) {
    // A quote cannot be escaped inside single quotes, so the string is closed, an escaped quote
    // added and the string reopened: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string LaunchPlan::shellLine(const std::optional<std::vector<std::string>>& keysIn) const {
  std::vector<std::string> keys;
  if (keysIn) {
    // Filtering here is what lets at(k) below succeed; the caller's order and repeats are kept.
    for (const auto& k : *keysIn)
      if (environment.count(k)) keys.push_back(k);
  } else {
    for (const auto& [k, v] : environment) keys.push_back(k);  // std::map: ascending
  }
  std::string line = "cd " + shellQuoted(workingDirectory.string()) + " && env";
  for (const auto& k : keys) line += " " + k + "=" + shellQuoted(environment.at(k));
  line += " " + shellQuoted(executable.string());
  for (const auto& a : arguments) line += " " + shellQuoted(a);
  return line;
}

namespace WineCommands {
const std::vector<std::string>& initPrefix() {
  static const std::vector<std::string> v{"wineboot", "--init"};
  return v;
}
const std::vector<std::string>& shutdown() {
  static const std::vector<std::string> v{"wineboot", "--shutdown"};
  return v;
}
const std::vector<std::string>& winecfg() {
  static const std::vector<std::string> v{"winecfg"};
  return v;
}
const std::map<std::string, std::string>& initPrefixOverrides() {
  // The empty mode disables the DLL: no Mono or Gecko installer prompts during wineboot.
  static const std::map<std::string, std::string> v{{"mscoree", ""}, {"mshtml", ""}};
  return v;
}

std::vector<std::string> setWindowsVersion(const std::string& version) {
  return {"winecfg", "-v", version};
}

std::vector<std::vector<std::string>> setRetinaMode(bool on) {
  // LogPixels is the DPI: 192 is twice the default 96, so text keeps its size when RetinaMode
  // doubles the pixels.
  return {
      {"reg", "add", "HKCU\\Software\\Wine\\Mac Driver", "/v", "RetinaMode", "/t", "REG_SZ", "/d",
       on ? "y" : "n", "/f"},
      {"reg", "add", "HKCU\\Control Panel\\Desktop", "/v", "LogPixels", "/t", "REG_DWORD", "/d",
       on ? "192" : "96", "/f"},
  };
}

std::vector<std::string> run(const Path& target, const std::vector<std::string>& arguments) {
  std::string ext = target.extension().string();
  // extension() includes the dot, which substr(1) drops: Setup.MSI gives msi. An extension not
  // matched below, or none, puts the target itself first as the program.
  if (!ext.empty()) ext = text::lowercased(ext.substr(1));
  std::vector<std::string> out;
  if (ext == "msi")
    out = {"msiexec", "/i"};
  else if (ext == "bat" || ext == "cmd")
    out = {"cmd", "/c"};
  else if (ext == "lnk")
    out = {"start", "/unix"};
  out.push_back(target.string());
  out.insert(out.end(), arguments.begin(), arguments.end());
  return out;
}
}  // namespace WineCommands

namespace DXVKInstallPlan {
const std::vector<std::string>& dlls() {
  static const std::vector<std::string> v{"d3d10core.dll", "d3d11.dll"};
  return v;
}

std::vector<std::pair<Path, Path>> copies(const Path& componentRoot, const Path& prefix) {
  Path windows = prefix / "drive_c/windows";
  std::vector<std::pair<Path, Path>> out;
  for (const auto& dll : dlls()) {
    // In a 64-bit prefix system32 holds the 64-bit DLLs and syswow64 the 32-bit ones, despite the
    // names.
    out.emplace_back(componentRoot / "x64" / dll, windows / "system32" / dll);
    out.emplace_back(componentRoot / "x32" / dll, windows / "syswow64" / dll);
  }
  return out;
}
}  // namespace DXVKInstallPlan

}  // namespace gamelauncher
