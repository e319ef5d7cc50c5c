/*
 * Keeps a library of VMs as folders under one root, with no index beside them. The operations that
 * make a VM check its name or configuration first, then that the target folder is free, and only
 * then write. Renaming and cloning also guard against a folder that appears after the check,
 * through a move that refuses to replace and an exclusive mkdir, and try to undo their work when a
 * later step fails. Dock apps and name references are updated last, once the folder has been moved
 * or trashed.
 */
#include "core/library/VMStore.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/library/FileClone.h"
#include "core/library/LibraryText.h"
#include "core/library/VMMemoryRange.h"
#include "base/PathRules.h"
#include "base/Trash.h"

extern char** environ;

namespace kelto {

namespace fs = std::filesystem;

namespace {

// Counted in graphemes, so a letter with a combining accent uses up one of the 80, not two.
constexpr size_t kMaxCloneNameGraphemes = 80;

// Tells whether a name is taken. lstat does not follow links, so a dangling link counts as taken;
// stat would report the name as free.
bool existsAt(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Follows links, unlike existsAt: a link whose target is gone counts as missing, because there is
// nothing behind it to clone or import.
bool fileExistsAt(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Splits each entry at its first '=', so "A=b=c" gives A the value "b=c". An entry without '=' is
// dropped, and of two entries with one name the first is kept.
std::map<std::string, std::string> processEnvironment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

// Brings different spellings of a folder to one text for comparison. weakly_canonical resolves
// links only in the part of the path that exists, so a root not created yet can be compared too;
// on an error the path is tidied as text alone.
std::string canonicalText(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::path(path), ec);
  if (ec) p = fs::path(path).lexically_normal();
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Moves a folder only to a name nobody holds, so a folder that appeared since the check is
// never replaced.
void moveFolderExclusively(const std::string& from, const std::string& to, const std::string& newName) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  int err = errno;
  if (err == EEXIST) throw KeltoCoreError("Bu adda bir VM zaten var: " + newName);
  throw fs::filesystem_error("rename", fs::path(from), fs::path(to), std::error_code(err, std::generic_category()));
}

}  // namespace

VMStore::VMStore(std::string root, std::shared_ptr<VMNameReferences> nameReferences, TrashOperation trash,
                 VMDockAppCleaner dockApps)
    : root_(absoluteRoot(root)), nameReferences_(std::move(nameReferences)), trash_(std::move(trash)),
      dockApps_(std::move(dockApps)) {
  // Comparing resolved paths makes a link to the default library count as the default one. For
  // another root the pointer stays null, which save and deleteVM test before using it.
  if (!nameReferences_ && canonicalText(root_) == canonicalText(defaultRoot()))
    nameReferences_ = VMNameReferences::standard(processEnvironment(), base::paths::homeFolder());
}

// With "/home/u" as working folder, "vms/" becomes "/home/u/vms". An empty or already absolute
// root comes back unchanged, and so does one that cannot be made absolute.
std::string VMStore::absoluteRoot(const std::string& root) {
  if (root.empty() || root.front() == '/') return root;
  std::error_code ec;
  std::filesystem::path made = std::filesystem::absolute(root, ec);
  if (ec) return root;
  std::string text = made.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::string VMStore::defaultRoot() { return base::paths::append(base::paths::homeFolder(), "kelto-vms"); }

VMStore::TrashOperation VMStore::systemTrash() {
  return [](const std::string& path) { base::Trash::trashItem(path, base::Trash::dataHomeOfProcess()); };
}

std::string VMStore::bundleURL(const std::string& name) const { return base::paths::append(root_, name + ".vm"); }

std::optional<VMBundle> VMStore::vmUsingDisk(const std::string& diskPath) const {
  auto resolved = [](const std::string& path) {
    char buffer[PATH_MAX];
    // A path that realpath cannot resolve, such as a disk that is gone, is compared as it was
    // written.
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : path;
  };
  const std::string disk = resolved(diskPath);
  for (VMBundle& other : list())
    if (resolved(other.diskURL()) == disk) return other;
  return std::nullopt;
}

std::vector<VMBundle> VMStore::list() const { return listAll().bundles; }

VMStore::Listing VMStore::listAll() const {
  Listing listing;
  std::error_code ec;
  fs::directory_iterator it(root_, ec);
  if (ec) return listing;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return {};
    const fs::path& entry = it->path();
    // std::filesystem gives a bare ".vm" no extension, so an entry with no name before the suffix
    // is skipped too.
    if (entry.extension() != ".vm") continue;
    try {
      listing.bundles.push_back(VMBundle::load(entry.string()));
    } catch (const std::exception& e) {
      // Without a configuration it is no VM; with one that fails it is a broken VM.
      std::error_code statError;
      const fs::path config = entry / VMBundle::configFileName;
      // symlink_status looks at the link itself, so a dangling configuration link is reported as
      // unreadable instead of being dropped.
      if (fs::symlink_status(config, statError).type() == fs::file_type::not_found) continue;
      listing.unreadable.push_back({entry.string(), e.what()});
    }
  }
  text::StandardOrder order;
  std::stable_sort(listing.bundles.begin(), listing.bundles.end(), [&](const VMBundle& a, const VMBundle& b) {
    return order.compare(a.config.name, b.config.name) < 0;
  });
  std::stable_sort(listing.unreadable.begin(), listing.unreadable.end(),
                   [&](const UnreadableBundle& a, const UnreadableBundle& b) {
                     return order.compare(base::paths::lastComponent(a.url), base::paths::lastComponent(b.url)) < 0;
                   });
  return listing;
}

VMBundle VMStore::create(const VMConfig& config, int64_t diskGB) const {
  if (auto error = config.validationError()) throw KeltoCoreError(*error);
  if (diskGB <= 0) throw KeltoCoreError("Disk boyutu 0'dan büyük olmalı.");
  // The name becomes part of a path only after validationError has accepted the configuration.
  std::string url = bundleURL(config.name);
  if (existsAt(url)) throw KeltoCoreError("Bu adda bir VM zaten var: " + config.name);
  VMBundle bundle(url, config);
  bundle.save();
  // A size past what a signed 64-bit length holds is passed on as such; the sparse-file step
  // refuses it.
  constexpr int64_t maxGiB = std::numeric_limits<int64_t>::max() >> 30;
  // A size of 64 gives 64 << 30 = 68,719,476,736 bytes. The largest diskGB that can be shifted is
  // 8,589,934,591; anything above it becomes the greatest uint64_t, which createSparseFile turns
  // into EFBIG.
  uint64_t bytes = diskGB > maxGiB ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(diskGB) << 30;
  createSparseFile(bundle.diskURL(), bytes);
  return bundle;
}

void VMStore::createSparseFile(const std::string& path, uint64_t bytes) {
  if (existsAt(path)) throw KeltoCoreError("Dosya zaten var: " + path);
  // O_EXCL makes the open fail if a file has appeared since the check above, so an existing disk
  // is never opened for writing here.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Taken before the message is put together, whose allocations may change it.
    const int err = errno;
    throw KeltoCoreError("Disk oluşturulamadı: " + path + " (errno " + std::to_string(err) + ")");
  }
  // ftruncate sets the length without writing data, which leaves the file sparse. A size beyond
  // off_t would turn negative in the cast, so it takes the same error path with errno set by hand.
  int rc = bytes > static_cast<uint64_t>(std::numeric_limits<off_t>::max())
               ? (errno = EFBIG, -1)
               : ::ftruncate(fd, static_cast<off_t>(bytes));
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    throw KeltoCoreError("Disk boyutlandırılamadı (errno " + std::to_string(err) + ")");
  }
  ::close(fd);
}

// Wraps a disk where it lies: the given paths go into the configuration and this function copies
// nothing, so the VM keeps depending on files outside its bundle.
VMBundle VMStore::importExisting(const std::string& name, const std::string& diskPath, const std::string& varsPath,
                                 int64_t cpus, int64_t memoryMB, const std::vector<std::string>& isoPaths,
                                 VMNetworkMode network, VMGuestOS guestOS) const {
  VMConfig config(name, cpus, memoryMB, diskPath, varsPath, isoPaths, network, {});
  config.guestOS = guestOS;
  if (auto error = config.validationError()) throw KeltoCoreError(*error);
  std::string url = bundleURL(name);
  if (existsAt(url)) throw KeltoCoreError("Bu adda bir VM zaten var: " + name);
  VMBundle bundle(url, config);
  bundle.save();
  return bundle;
}

std::optional<VMBundle> VMStore::importDefaultWin11IfNeeded(const std::string& home) const {
  // Only readable VMs count here. If an unreadable "Windows 11.vm" is in the way, importExisting
  // throws and the result is nothing.
  if (!list().empty()) return std::nullopt;
  std::string disk = base::paths::append(home, "kelto-disks/win11.raw");
  std::string vars = base::paths::append(home, "kelto-disks/win11-vars.fd");
  if (!fileExistsAt(disk)) return std::nullopt;
  try {
    // 4 GiB, or what a smaller host can give.
    const int64_t memory = std::min<int64_t>(4096, VMMemoryRange::current().maxMB);
    return importExisting("Windows 11", disk, vars, 2, memory, {}, VMNetworkMode::none);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Saves a configuration and, if the name differs from the bundle's, moves the folder first. The
// caller must go on with the returned bundle, because after a rename the url in the one it passed
// in is out of date.
VMBundle VMStore::save(const VMBundle& bundle, const VMConfig& config) const {
  if (auto error = config.validationError()) throw KeltoCoreError(*error);
  VMBundle updated = bundle;
  std::string oldURL = bundle.url;
  std::string oldName = bundle.config.name;
  bool renamed = config.name != oldName;
  if (renamed) {
    std::string target = bundleURL(config.name);
    // Gives the plain refusal early; moveFolderExclusively still decides if the name is taken
    // between this check and the move.
    if (existsAt(target)) throw KeltoCoreError("Bu adda bir VM zaten var: " + config.name);
    moveFolderExclusively(oldURL, target, config.name);
    updated.url = target;
  }
  updated.config = config;
  try {
    updated.save();
  } catch (...) {
    // Tries to put the folder back under its old name, so that the caller's bundle still points at
    // it. The outcome is ignored, since the failure to save is the error worth reporting.
    if (renamed) ::rename(updated.url.c_str(), oldURL.c_str());
    throw;
  }
  // Only after the save has succeeded, as a rollback would leave the references naming a VM that
  // does not exist.
  if (renamed) {
    if (dockApps_) dockApps_(oldURL);
    if (nameReferences_) nameReferences_->renameVM(oldName, config.name, oldURL, updated.url);
  }
  return updated;
}

// Trashing comes first: if it throws, the VM is still in place and its dock app and name
// references are left untouched.
void VMStore::deleteVM(const VMBundle& bundle) const {
  trash_(bundle.url);
  if (dockApps_) dockApps_(bundle.url);
  if (nameReferences_) nameReferences_->removeVM(bundle.config.name, bundle.url);
}

// Returns the reason a clone name is refused, or nothing if it is usable. The name is judged after
// trimming, so a caller must trim it as well before building a path, as clone does.
std::optional<std::string> VMStore::cloneNameError(const std::string& proposed) const {
  std::string name = text::trimWhitespace(proposed);
  if (name.empty()) return "Ad boş olamaz.";
  if (name.find('/') != std::string::npos || name.find(':') != std::string::npos || name[0] == '.')
    return "Ad '/' veya ':' içeremez ve '.' ile başlayamaz.";
  // Checked before the name reaches any path: U+0000 would cut it short.
  if (text::hasControlCharacters(name)) return "Ad denetim karakteri içeremez.";
  if (text::graphemeCount(name) > kMaxCloneNameGraphemes) return "Ad en fazla 80 karakter olabilir.";
  if (existsAt(bundleURL(name))) return "Bu adda bir VM zaten var.";
  // The folder check above compares exact names. This one compares name keys with the names inside
  // the configurations, which also finds a VM whose folder is called something else.
  const std::string key = text::nameKey(name);
  for (const auto& b : list())
    if (text::nameKey(b.config.name) == key) return "Bu adda bir VM zaten var.";
  return std::nullopt;
}

namespace {

// The base name without a trailing " Kopya" or " Kopya <digits>".
std::string withoutCopySuffix(const std::string& name) {
  std::string_view rest = name;
  // Trailing decimal digits (any script), preceded by a space.
  size_t end = rest.size();
  size_t digitsStart = end;
  while (digitsStart > 0) {
    int32_t i = static_cast<int32_t>(digitsStart);
    UChar32 c;
    // U8_PREV steps back over one whole code point, so digits of several bytes are handled;
    // malformed UTF-8 gives a negative value and ends the scan.
    U8_PREV(reinterpret_cast<const uint8_t*>(rest.data()), 0, i, c);
    if (c < 0 || !u_isdigit(c)) break;
    digitsStart = static_cast<size_t>(i);
  }
  std::string_view head = rest;
  // For "Win Kopya 3" the head is "Win Kopya", which is then cut to "Win". "Windows 11" has the
  // head "Windows" without the suffix, so the full name is returned and its number survives.
  if (digitsStart < end && digitsStart > 0 && rest[digitsStart - 1] == ' ') head = rest.substr(0, digitsStart - 1);
  constexpr std::string_view suffix = " Kopya";
  if (head.size() >= suffix.size() && head.substr(head.size() - suffix.size()) == suffix)
    return std::string(head.substr(0, head.size() - suffix.size()));
  if (rest.size() >= suffix.size() && rest.substr(rest.size() - suffix.size()) == suffix)
    return std::string(rest.substr(0, rest.size() - suffix.size()));
  return name;
}

}  // namespace

// Proposes the first free name, ignoring case. For "Win Kopya" with "Win" and "win kopya" taken,
// the base is "Win", "Win Kopya" is taken, and the result is "Win Kopya 2". Stripping the old
// suffix first keeps a clone of a clone from becoming "Win Kopya Kopya".
std::string VMStore::suggestedCloneName(const std::string& source, const std::vector<std::string>& existing) {
  std::vector<std::string> taken;
  for (const auto& e : existing) taken.push_back(text::lowercased(e));
  auto isTaken = [&](const std::string& c) {
    return std::find(taken.begin(), taken.end(), text::lowercased(c)) != taken.end();
  };
  std::string base = withoutCopySuffix(text::trimWhitespace(source));
  if (base.empty()) base = "Sanal Makine";
  std::string candidate = base + " Kopya";
  if (!isTaken(candidate)) return candidate;
  for (int64_t n = 2;; ++n) {
    candidate = base + " Kopya " + std::to_string(n);
    if (!isTaken(candidate)) return candidate;
  }
}

VMBundle VMStore::clone(const VMBundle& source, const std::string& proposed) const {
  std::string name = text::trimWhitespace(proposed);
  if (auto error = cloneNameError(name)) throw KeltoCoreError(*error);
  std::string folder = bundleURL(name);
  fs::create_directories(root_);
  // The new folder itself is made exclusively: the clean-up below removes it, so it must be ours.
  if (::mkdir(folder.c_str(), 0755) != 0) {
    if (errno == EEXIST) throw KeltoCoreError("Bu adda bir VM zaten var.");
    throw fs::filesystem_error("mkdir", fs::path(folder), std::error_code(errno, std::generic_category()));
  }
  try {
    VMConfig config = source.config;
    // The clone must not share this entry with its source.
    config.extraEnv.erase("HV_NET_MAC");
    std::string sourceDisk = source.diskURL();
    if (!fileExistsAt(sourceDisk)) throw KeltoCoreError("Kaynak disk bulunamadı: " + sourceDisk);
    std::string disk = base::paths::append(folder, "disk.raw");
    cloneFile(sourceDisk, disk);
    std::string sourceVars = source.varsURL();
    // A source without a variable store is still cloned; the configuration names "vars.fd" either
    // way.
    if (fileExistsAt(sourceVars)) cloneFile(sourceVars, base::paths::append(folder, "vars.fd"));
    if (fileExistsAt(source.previewURL())) {
      try {
        cloneFile(source.previewURL(), base::paths::append(folder, "preview.png"));
      } catch (const KeltoCoreError&) {
        // A missing preview only means a blank card until the clone first runs.
      }
    }
    config.name = name;
    // Relative names tie the clone to its own folder, even when the source's disk lies outside its
    // bundle.
    config.diskPath = "disk.raw";
    config.varsPath = "vars.fd";
    VMBundle bundle(folder, config);
    // Written after the files are cloned: until then the folder has no configuration, and listAll
    // passes over it.
    bundle.save();
    VMBundle::diskWarmer()({bundle.diskURL(), sourceDisk});
    return bundle;
  } catch (...) {
    std::error_code ec;
    // Uses the error code form so that a failed clean-up cannot replace the exception being
    // rethrown.
    fs::remove_all(folder, ec);
    throw;
  }
}

std::optional<int64_t> VMStore::freeDiskSpace(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // The product of two 64-bit values may not fit in 64 bits, so it is formed in 128 and capped at
  // the greatest int64_t.
  unsigned __int128 bytes = static_cast<unsigned __int128>(st.f_bavail) * st.f_frsize;
  if (bytes > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()))
    return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(bytes);
}

}  // namespace kelto
