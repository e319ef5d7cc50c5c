/*
 * Builds the settings key for a VM and tells which keys have an older fallback. A non-empty bundle
 * or name is used verbatim, while a disk path is first standardised so that different spellings of
 * one path share a key. The path work is textual: home folders are looked up, but symbolic links
 * and the working directory are not consulted.
 */
#include "vmm/display/policies/ViewSettingsKey.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/PathRules.h"

namespace davoz::ViewSettingsKey {
namespace {

// The passwd strings point into buf, so the folder is copied into a std::string before buf is
// destroyed. A failed lookup and an entry without a folder both give nullopt.
std::optional<std::string> homeOf(const std::string& user) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  int rc = user.empty() ? ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found)
                        : ::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0 || !found || !found->pw_dir) return std::nullopt;
  return std::string(found->pw_dir);
}

std::string expandTilde(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  size_t slash = path.find('/');
  std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::optional<std::string> home;
  if (user.empty()) {
    home = base::paths::homeFolder();
  } else {
    home = homeOf(user);
  }
  if (!home) return path;  // an unknown user: left as written
  std::string rest = slash == std::string::npos ? "" : path.substr(slash);
  while (!home->empty() && home->back() == '/') home->pop_back();
  std::string out = *home + rest;
  return out.empty() ? "/" : out;
}

}  // namespace

std::string standardizedPath(const std::string& input) {
  const std::string path = expandTilde(input);
  if (path.empty()) return ".";
  const bool absolute = path[0] == '/';
  std::vector<std::string> parts;
  size_t from = 0;
  // The bound includes path.size(); the last piece sets from to size + 1, which ends the loop. For
  // "/a/./b/../c" parts goes [a], [a, b], [a], [a, c], giving "/a/c". An absolute path drops a
  // ".." at the root.
  while (from <= path.size()) {
    size_t slash = path.find('/', from);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(from, slash - from);
    from = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      parts.push_back(part);
    } else if (!parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else if (!absolute) {
      parts.push_back(part);  // a relative path keeps the ".." it cannot resolve
    }
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return out.empty() ? "." : out;
}

std::string make(const std::optional<std::string>& bundle, const std::optional<std::string>& name,
                 const std::optional<std::string>& disk) {
  for (const auto* text : {&bundle, &name}) {
    if (*text && !(*text)->empty()) return **text;
  }
  if (disk && !disk->empty()) return "disk:" + standardizedPath(*disk);
  return legacyDefault;
}

std::optional<std::string> legacyViewModeFallback(const std::string& key) {
  if (key.rfind("disk:", 0) == 0) return std::string(legacyDefault);
  return std::nullopt;
}

}  // namespace davoz::ViewSettingsKey
