// Taking, deleting and reverting to snapshot folders. Disk and variable store are always clones
// that share the live files' blocks; nothing is copied.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/library/FileClone.h"
#include "core/library/KeltoCoreError.h"
#include "base/PathRules.h"
#include "core/library/SnapshotTree.h"
#include "core/library/VMBundle.h"

namespace kelto {

namespace fs = std::filesystem;

namespace {

bool exists(const std::string& path) {
  std::error_code ignored;
  return fs::symlink_status(path, ignored).type() != fs::file_type::not_found && !ignored;
}

bool isFile(const std::string& path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored);
}

void writePlain(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw std::system_error(errno ? errno : EIO, std::generic_category(), path);
}

std::string revertTemporary(const std::string& live) {
  return base::paths::append(base::paths::parent(live), "." + base::paths::lastComponent(live) + ".geri-donus");
}

}  // namespace

VMSnapshot VMBundle::takeSnapshot(Time date, const std::string& suffix, const std::optional<std::string>& displayName,
                                  const std::string& notes) const {
  std::string name = VMSnapshot::folderName(date, suffix);
  std::string folder = base::paths::append(snapshotsURL(), name);
  if (exists(folder)) throw KeltoCoreError("Anlık görüntü zaten var: " + name);
  auto parent = currentSnapshotName();
  fs::create_directories(folder);
  try {
    cloneFile(diskURL(), base::paths::append(folder, "disk.raw"));
    if (isFile(varsURL())) cloneFile(varsURL(), base::paths::append(folder, "vars.fd"));
    writePlain(base::paths::append(folder, configFileName), config.encode());
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    throw;
  }
  writeSnapshotInfo(folder, date, parent, displayName, notes);
  setCurrentSnapshotName(name);
  diskWarmer()({diskURL()});
  return VMSnapshot(name, folder);
}

void VMBundle::deleteSnapshot(const VMSnapshot& snapshot) const {
  std::string holder = fs::weakly_canonical(snapshot.url).parent_path().string();
  std::string own = fs::weakly_canonical(snapshotsURL()).string();
  if (holder != own) throw KeltoCoreError("Bu VM'ye ait olmayan anlık görüntü silinemez: " + snapshot.url);
  relinkChildren(snapshot);
  fs::remove_all(snapshot.url);
}

std::vector<std::string> VMBundle::deleteSnapshotSubtree(const VMSnapshot& snapshot) const {
  std::vector<std::string> names = SnapshotTree::subtree(snapshot.name, snapshotEntries());
  for (const auto& name : names) {
    for (const auto& listed : snapshots()) {
      if (listed.name != name) continue;
      deleteSnapshot(listed);
      break;
    }
  }
  return names;
}

void VMBundle::revert(const VMSnapshot& snapshot) const {
  std::string disk = base::paths::append(snapshot.url, "disk.raw");
  std::string vars = base::paths::append(snapshot.url, "vars.fd");
  if (!isFile(disk)) throw KeltoCoreError("Anlık görüntüde disk.raw yok.");
  bool hasVars = isFile(vars);
  std::string liveDisk = diskURL(), liveVars = varsURL();
  std::string diskTemporary = revertTemporary(liveDisk), varsTemporary = revertTemporary(liveVars);
  auto removeTemporaries = [&] {
    ::unlink(diskTemporary.c_str());
    ::unlink(varsTemporary.c_str());
  };
  removeTemporaries();
  try {
    cloneFile(disk, diskTemporary);
    if (hasVars) cloneFile(vars, varsTemporary);
    renameFile(diskTemporary, liveDisk);
    if (hasVars) {
      renameFile(varsTemporary, liveVars);
    } else if (exists(liveVars)) {
      fs::remove(liveVars);
    }
  } catch (...) {
    removeTemporaries();
    throw;
  }
  setCurrentSnapshotName(snapshot.name);
  diskWarmer()({liveDisk});
  removeTemporaries();
}

}  // namespace kelto
