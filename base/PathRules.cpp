/*
 * Finds home folders through the environment and the password database, and joins or splits path
 * texts. expandTilde uses homeFolder for a bare tilde and looks up a named user itself. Trailing
 * slashes are dropped before joining or splitting, but a lone "/" is kept.
 */
#include "base/PathRules.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace base::paths {

std::string homeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  std::vector<char> buffer(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // The entry's strings live in `buffer`, so the folder is copied into the returned string before
  // the buffer goes. A failed lookup ends in "/".
  if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return "/";
}

std::string expandTilde(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  auto slash = path.find('/');
  // For "~ann/x" the slash is at 4, so the user is the 3 characters "ann" and the rest is "/x".
  std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string rest = slash == std::string::npos ? "" : path.substr(slash);
  std::string home;
  if (user.empty()) {
    home = homeFolder();
  } else {
    std::vector<char> buffer(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (getpwnam_r(user.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
      return path;
    home = found->pw_dir;
  }
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (rest.empty() || rest == "/") return home;
  // `rest` brings its own slash, so a home of "/" must not be put before it: "/x", not "//x".
  return home == "/" ? rest : home + rest;
}

std::string append(const std::string& folder, std::string_view component) {
  std::string out = folder;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (component.empty()) return out;
  if (out != "/") out += '/';
  out += component;
  return out;
}

std::string lastComponent(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  auto slash = trimmed.rfind('/');
  // For "/" the text after the slash would be empty, so the root is its own last component.
  if (slash == std::string::npos || trimmed == "/") return trimmed;
  return trimmed.substr(slash + 1);
}

std::string parent(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  auto slash = trimmed.rfind('/');
  if (slash == std::string::npos) return ".";
  // Cutting "/a" at index 0 would leave nothing; the parent is the root, as it is for "/" itself.
  if (slash == 0) return "/";
  return trimmed.substr(0, slash);
}

}  // namespace base::paths
