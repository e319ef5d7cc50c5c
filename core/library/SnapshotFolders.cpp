// Taking, deleting and reverting to snapshot folders. Disk and variable store are always clones
// that share the live files' blocks; nothing is copied.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "core/library/FileClone.h"
#include "core/library/KeltoCoreError.h"
#include "base/PathRules.h"
#include "core/library/SnapshotInfo.h"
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

// Removes a snapshot folder, its disk first: a removal that stops part way then leaves either
// the whole snapshot or one that a revert refuses, never a disk without its variable store
// (which a revert would take for a VM without one, deleting the live store).
void removeSnapshotFolder(const std::string& folder) {
  fs::remove(base::paths::append(folder, "disk.raw"));
  fs::remove_all(folder);
}

[[noreturn]] void notPutInPlace(const std::string& live, int err) {
  throw KeltoCoreError("Geri dönüş yazılamadı: " + live + " (" + std::generic_category().message(err) + ")");
}

// Puts `temporary` at `live` in one step. An existing live file is swapped, not replaced: it
// lives on under the temporary's name, so the step can be taken back by swapping again. A
// folder in the live file's place is not swapped; the plain rename refuses it.
// Returns whether the live file was swapped.
bool putInPlace(const std::string& temporary, const std::string& live) {
  std::error_code ignored;
  auto type = fs::symlink_status(live, ignored).type();
  bool swap = type != fs::file_type::not_found && type != fs::file_type::directory && type != fs::file_type::none;
  if (!swap) {
    renameFile(temporary, live);
    return false;
  }
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, live.c_str(), RENAME_EXCHANGE) != 0)
    notPutInPlace(live, errno);
  return true;
}

// Takes back putInPlace: the old live file returns, the new one goes back to the temporary.
void takeBack(const std::string& temporary, const std::string& live, bool swapped) {
  if (swapped) {
    ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, live.c_str(), RENAME_EXCHANGE);
  } else {
    ::rename(live.c_str(), temporary.c_str());
  }
}

}  // namespace

VMSnapshot VMBundle::takeSnapshot(Time date, const std::string& suffix, const std::optional<std::string>& displayName,
                                  const std::string& notes) const {
  std::string name = VMSnapshot::folderName(date, suffix);
  std::string folder = base::paths::append(snapshotsURL(), name);
  if (exists(folder)) throw KeltoCoreError("Anlık görüntü zaten var: " + name);
  auto parent = currentSnapshotName();
  // A failed first take leaves the bundle as it was: without the "snapshots" folder it made.
  const bool madeHolder = !exists(snapshotsURL());
  fs::create_directories(folder);
  try {
    cloneFile(diskURL(), base::paths::append(folder, "disk.raw"));
    if (isFile(varsURL())) cloneFile(varsURL(), base::paths::append(folder, "vars.fd"));
    writePlain(base::paths::append(folder, configFileName), config.encode());
    // The user's title and notes live only here: a take that cannot keep them has failed.
    writeSnapshotInfo(folder, date, parent, displayName, notes);
  } catch (...) {
    try {
      removeSnapshotFolder(folder);
      std::error_code ec;
      if (madeHolder) fs::remove(snapshotsURL(), ec);  // only while empty
    } catch (const std::exception&) {
      // The take's own failure is the one to report.
    }
    throw;
  }
  setCurrentSnapshotName(name);
  diskWarmer()({diskURL()});
  return VMSnapshot(name, folder);
}

void VMBundle::deleteSnapshot(const VMSnapshot& snapshot) const {
  std::string holder = fs::weakly_canonical(snapshot.url).parent_path().string();
  std::string own = fs::weakly_canonical(snapshotsURL()).string();
  if (holder != own) throw KeltoCoreError("Bu VM'ye ait olmayan anlık görüntü silinemez: " + snapshot.url);
  relinkChildren(snapshot);
  removeSnapshotFolder(snapshot.url);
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
  // A disk cut short (a full volume, a copy stopped part way) would replace the VM's whole disk.
  if (const auto info = SnapshotInfo::load(snapshot.url); info && info->diskBytes) {
    std::error_code sizeError;
    const uint64_t bytes = fs::file_size(disk, sizeError);
    if (sizeError || bytes != *info->diskBytes)
      throw KeltoCoreError("Anlık görüntünün disk.raw dosyası bozuk: " +
                           (sizeError ? std::string("boyutu okunamadı") : std::to_string(bytes) + " bayt") +
                           ", alındığında " + std::to_string(*info->diskBytes) + " bayttı. VM'nin diski değiştirilmedi.");
  }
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
    // All or nothing: the disk and the variable store belong together, so when the variable
    // store cannot follow, the old disk is swapped back.
    bool diskSwapped = putInPlace(diskTemporary, liveDisk);
    try {
      if (hasVars) {
        putInPlace(varsTemporary, liveVars);
      } else if (exists(liveVars)) {
        fs::remove(liveVars);
      }
    } catch (...) {
      takeBack(diskTemporary, liveDisk, diskSwapped);
      throw;
    }
  } catch (...) {
    removeTemporaries();
    throw;
  }
  setCurrentSnapshotName(snapshot.name);
  diskWarmer()({liveDisk});
  // The temporaries now hold the files that were live before.
  removeTemporaries();
}

}  // namespace kelto
