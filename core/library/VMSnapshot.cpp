/*
 * Takes a snapshot's kind and date from its folder name, measures the space it occupies, and lists
 * a bundle's snapshot folders. folderName joins stamp and suffix in the layout that isAutomatic,
 * isUpdateGuard and date later rely on, so the two sides must change together. Sorting by
 * descending name puts the newest stamp first.
 */
#include "core/library/VMSnapshot.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/PathRules.h"
#include "core/library/VMBundle.h"

namespace kelto {

namespace fs = std::filesystem;

bool VMSnapshot::isAutomatic() const { return name.ends_with(autoSuffix); }
bool VMSnapshot::isUpdateGuard() const { return name.ends_with(updateSuffix); }

std::optional<SnapshotTime> VMSnapshot::date() const {
  return snapshotdate::parseStamp(std::string_view(name).substr(0, 19));
}

std::string VMSnapshot::folderName(SnapshotTime date, const std::string& suffix) {
  return snapshotdate::stamp(date) + suffix;
}

int64_t VMSnapshot::allocatedSize() const {
  std::error_code error;
  fs::recursive_directory_iterator walk(url, error), end;
  if (error) return 0;
  int64_t total = 0;
  for (; walk != end; walk.increment(error)) {
    if (error) break;
    struct stat st {};
    // Links are not followed: a link is not a file of the snapshot.
    if (::lstat(walk->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // st_blocks counts units of 512 bytes, so 8 blocks add 4096; holes in a sparse disk image add
    // nothing.
    total += static_cast<int64_t>(st.st_blocks) * 512;
  }
  return total;
}

std::vector<VMSnapshot> VMBundle::snapshots() const {
  std::vector<VMSnapshot> list;
  std::error_code error;
  fs::directory_iterator entries(snapshotsURL(), error), end;
  if (error) return list;
  for (; entries != end; entries.increment(error)) {
    if (error) return {};
    std::error_code statError;
    // Stray files are passed over, as is an entry whose type cannot be read.
    if (!entries->is_directory(statError) || statError) continue;
    std::string name = entries->path().filename().string();
    list.emplace_back(name, base::paths::append(snapshotsURL(), name));
  }
  // Byte order of UTF-8 is code-point order.
  std::sort(list.begin(), list.end(), [](const VMSnapshot& a, const VMSnapshot& b) { return a.name > b.name; });
  return list;
}

}  // namespace kelto
