#pragma once
// The launcher's folder layout under one root. Computing a path never touches the disk.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace gamelauncher {

using Path = std::filesystem::path;
using Environment = std::map<std::string, std::string>;

// Lexically normalised absolute-or-relative form without "." and ".." components and without a
// trailing separator.
Path standardized(const Path& p);
// The path as written, only without trailing separators: "." and ".." stay for the file system
// to resolve, since a ".." after a link does not lead where the text says.
Path withoutTrailingSlash(const Path& p);
// Expands a leading "~" (alone or followed by "/") against the home folder.
std::string expandTilde(const std::string& path, const Path& home);
// The home folder of the process (base::paths::homeFolder: $HOME, else the password database).
Path processHome();

struct GamePaths {
  Path root;

  explicit GamePaths(const Path& root);

  static GamePaths resolve(const Environment& environment, const Path& home);
  static bool isValidBottleName(std::string_view name);

  Path bottlesDir() const { return root / "Bottles"; }
  Path bottleDir(const std::string& name) const { return bottlesDir() / name; }
  Path bottleConfigFile(const std::string& name) const { return bottleDir(name) / "bottle.json"; }
  Path prefixDir(const std::string& name) const { return bottleDir(name) / "prefix"; }
  Path logsDir(const std::string& name) const { return bottleDir(name) / "logs"; }
  Path runtimesDir() const { return root / "Runtimes"; }
  Path runtimeDir(const std::string& id) const { return runtimesDir() / id; }
  Path componentsDir() const { return root / "Components"; }
  Path componentDir(const std::string& id) const { return componentsDir() / id; }
  Path downloadsDir() const { return root / "Downloads"; }

  bool operator==(const GamePaths&) const = default;
};

// A runtime id that may be joined under the runtimes folder: not empty, no "/" or NUL, and not
// "." or "..". Ids come from bottle.json, which anyone can edit.
bool isSafeRuntimeID(std::string_view id);

}  // namespace gamelauncher
