/*
 * Keeps bottles as folders that hold a bottle.json, and answers from the disk what is installed. A
 * bottle's identity is its folder name, which load, save and remove validate before they build a
 * path from it. create is save behind an existence check, and list is load over every folder
 * entry. Questions that return a bool treat a file system error as no.
 */
#include "game-launcher/BottleStore.h"

#include <algorithm>

#include "base/AtomicFile.h"
#include "base/FileBytes.h"
#include "game-launcher/GameLauncherError.h"
#include "game-launcher/HostFiles.h"

namespace gamelauncher {

namespace fs = std::filesystem;

// A missing bottles folder sets ec and gives an empty list. Names are sorted because directory
// order is unspecified.
std::vector<BottleConfig> BottleStore::list() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(paths.bottlesDir(), ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  std::vector<BottleConfig> out;
  for (const auto& n : names) {
    try {
      out.push_back(load(n));
    } catch (...) {
      // Hidden folders, foreign names and broken bottle.json files are not bottles.
    }
  }
  return out;
}

BottleConfig BottleStore::load(const std::string& name) const {
  if (!GamePaths::isValidBottleName(name)) throw GameLauncherError::invalidBottleName(name);
  // Missing, a folder, unreadable: all mean there is no bottle to load.
  auto bytes = base::readFileBytes(paths.bottleConfigFile(name).string());
  if (!bytes) throw GameLauncherError::bottleNotFound(name);
  BottleConfig c = BottleConfig::decode(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  c.name = name;  // the folder name wins over the one stored inside
  return c;
}

// Looks for bottle.json, not the folder, so create accepts a folder that lacks the file.
bool BottleStore::exists(const std::string& name) const {
  std::error_code ec;
  return fs::exists(paths.bottleConfigFile(name), ec);
}

void BottleStore::save(const BottleConfig& config) const {
  if (!GamePaths::isValidBottleName(config.name))
    throw GameLauncherError::invalidBottleName(config.name);
  // Folders come first and bottle.json last: if a folder cannot be created, a new bottle does not
  // yet count as existing.
  fs::create_directories(paths.bottleDir(config.name));
  fs::create_directories(paths.logsDir(config.name));
  base::writeFileAtomically(paths.bottleConfigFile(config.name).string(), config.encode());
}

void BottleStore::create(const BottleConfig& config) const {
  if (!GamePaths::isValidBottleName(config.name))
    throw GameLauncherError::invalidBottleName(config.name);
  if (exists(config.name)) throw GameLauncherError::bottleExists(config.name);
  save(config);
}

void BottleStore::remove(const std::string& name) const {
  if (!GamePaths::isValidBottleName(name)) throw GameLauncherError::invalidBottleName(name);
  fs::path dir = paths.bottleDir(name);
  std::error_code ec;
  // symlink_status does not follow links, so a bottle folder that is a dangling link is still
  // found and can be removed.
  if (!fs::exists(fs::symlink_status(dir, ec))) throw GameLauncherError::bottleNotFound(name);
  try {
    hostfiles::moveToTrash(dir);
  } catch (const std::system_error&) {
    fs::remove_all(dir);  // its error, not the trash's, is the result
  }
}

// system.reg is the mark of a finished prefix; the folder alone proves nothing, since it is
// created before Wine fills it.
bool BottleStore::isPrefixInitialized(const std::string& name) const {
  std::error_code ec;
  return fs::exists(paths.prefixDir(name) / "system.reg", ec);
}

std::vector<std::string> BottleStore::installedRuntimeIDs() const {
  std::vector<std::string> ids;
  std::error_code ec;
  for (auto it = fs::directory_iterator(paths.runtimesDir(), ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string n = it->path().filename().string();
    // Leaves out dot entries such as .DS_Store, which are not runtimes.
    if (!n.starts_with(".")) ids.push_back(n);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// One DLL stands for the whole component; the others are not checked.
bool BottleStore::isComponentInstalled(const std::string& id) const {
  std::error_code ec;
  return fs::exists(paths.componentDir(id) / "x64/d3d11.dll", ec);
}

}  // namespace gamelauncher
