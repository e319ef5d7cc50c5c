/*
 * Gives a VM a private copy of the application around the runner's executable and clears away
 * copies that are no longer needed. executable finds the enclosing application, lets ensureClone
 * build or reuse the copy, and returns the program inside it, or the original one if that does not
 * work out. removeClones and sweep delete copies, but leave those from which a running program was
 * started. Both sides meet in the folder name that key computes from the VM's path: sweepPlan
 * computes it again to tell which folders belong to live VMs.
 */
#include "core/runner-control/VMDockApp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdio>
#include <filesystem>
#include <random>

#include "core/library/LibraryText.h"
#include "base/PathRules.h"
#include "core/runner-control/GPU3DRecords.h"
#include "core/runner-control/ProcessQueries.h"
#include "networking/VMHelperLayout.h"

namespace kelto {

namespace fs = std::filesystem;

namespace {

std::string absoluteStandardized(const std::string& path) {
  fs::path p(path);
  if (p.is_relative()) p = fs::current_path() / p;
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Running executables are listed with their links resolved, so the root has to be resolved as
// well, or the prefix test in inside would miss them. A root that cannot be resolved, such as one
// not yet created, is only normalised as text.
std::string resolvedRoot(const std::string& root) {
  std::error_code ec;
  fs::path canonical = fs::canonical(root, ec);
  return ec ? absoluteStandardized(root) : canonical.string();
}

// The added slash keeps neighbours apart: "/r/ab1" is not inside "/r/ab".
bool inside(const std::string& path, const std::string& folder) {
  return path == folder || path.starts_with(folder + "/");
}

bool anyInside(const std::vector<std::string>& running, const std::string& folder) {
  for (const auto& p : running)
    if (inside(p, folder)) return true;
  return false;
}

// ok turns false when the folder cannot be opened or reading it breaks off. Names found until then
// are still returned, so a caller that needs the full list must test ok.
std::vector<std::string> listNames(const std::string& folder, bool& ok) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  ok = !ec;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().string());
  if (ec) ok = false;
  return names;
}

void removeQuietly(const std::string& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// The leading dot has a use: sweepPlan passes over such names in a live VM's folder, so an
// unfinished copy is not swept away there.
std::string temporaryName() {
  static const char* hex = "0123456789ABCDEF";
  std::random_device rd;
  std::string uuid;
  for (int i = 0; i < 8; ++i) uuid += hex[rd() % 16];
  return ".tmp-" + std::to_string(::getpid()) + "-" + uuid;
}

void setTimes(const std::string& path, const struct stat& st) {
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

// Goes by the type of the entry itself, without following links, and calls itself for the contents
// of folders. A file or link that already exists at the destination makes it throw, so callers
// start from an unused name.
void copyTreePreserving(const std::string& source, const std::string& destination) {
  struct stat st;
  if (::lstat(source.c_str(), &st) != 0)
    throw fs::filesystem_error("copy", source, std::error_code(errno, std::generic_category()));
  if (S_ISLNK(st.st_mode)) {
    fs::copy_symlink(source, destination);
  } else if (S_ISDIR(st.st_mode)) {
    // The folder gets its final mode only after its contents are copied; a source folder without
    // write permission would otherwise refuse them.
    fs::create_directory(destination);
    for (const auto& entry : fs::directory_iterator(source))
      copyTreePreserving(entry.path().string(), (fs::path(destination) / entry.path().filename()).string());
    ::chmod(destination.c_str(), st.st_mode & 07777);
  } else {
    fs::copy_file(source, destination);
    ::chmod(destination.c_str(), st.st_mode & 07777);
  }
  // Adding entries changes a folder's modification time, so times are set last. isCurrent depends
  // on file times being carried over.
  setTimes(destination, st);
}

VMDockApp VMDockApp::standard(const Environment& env) { return VMDockApp(defaultRoot(env)); }

std::string VMDockApp::defaultRoot(const Environment& env) {
  auto it = env.find(rootEnv);
  // The override may start with a tilde or be relative to the current folder; an empty one counts
  // as unset.
  if (it != env.end() && !it->second.empty()) return absoluteStandardized(base::paths::expandTilde(it->second));
  return base::paths::append(base::paths::homeFolder(), "Library/Application Support/Tavrin/VM Apps.noindex");
}

// The path is normalised as text before hashing, so "/vms/a/" and "/vms/./a" share a key, while a
// symbolic link to the same bundle gets another one. The VM need not exist any more, which lets
// its copies be found after it was deleted.
std::string VMDockApp::key(const std::string& vmPath) {
  // 64-bit FNV-1a with the published offset basis: keys must stay stable across versions.
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char byte : absoluteStandardized(vmPath)) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  // Sixteen digits and the terminator. The zero padding gives keys the fixed length that
  // isKeyDirName asks for.
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(hash));
  return out;
}

// Makes a VM name usable as a file name: " .Win:11/test " becomes "Win-11-test". A name with
// nothing left gets a fixed one, so the result is not empty.
std::string VMDockApp::bundleBaseName(const std::string& vmName) {
  std::string s;
  for (char c : vmName) s += (c == '/' || c == ':') ? '-' : c;
  // Control and format characters (Cc, Cf) go.
  std::string kept;
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  int32_t length = int32_t(s.size());
  for (int32_t i = 0; i < length;) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT moves i past one code point and gives a negative value for malformed bytes, which
    // are kept as they stand.
    if (c >= 0) {
      int8_t type = u_charType(c);
      if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) continue;
    }
    kept.append(s, size_t(start), size_t(i - start));
  }
  s = text::trimWhitespaceAndNewlines(kept);
  while (!s.empty() && s[0] == '.') s.erase(0, 1);
  // Dropping dots can uncover blanks the first trim did not reach: ". Win" becomes " Win" and then
  // "Win".
  s = text::trimWhitespaceAndNewlines(s);
  // The limit counts graphemes, not bytes, so the cut does not split a character. It can leave a
  // blank at the end, hence the trim after it.
  if (text::graphemeCount(s) > 120) s = text::trimWhitespace(text::graphemePrefix(s, 120));
  return s.empty() ? "Tavrin" : s;
}

bool VMDockApp::isKeyDirName(const std::string& name) {
  if (name.size() != 16) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string VMDockApp::cloneURL(const std::string& vmName, const std::string& vmPath) const {
  return base::paths::append(base::paths::append(root, key(vmPath)), bundleBaseName(vmName) + ".app");
}

// Falls back to exe when no application encloses it, when ensureClone throws, or when the copied
// program is missing, not a regular file or not executable. A failed copy therefore does not keep
// the VM from starting.
std::string VMDockApp::executable(const std::string& exe, const std::string& vmName, const std::string& vmPath) const {
  auto app = vmnetd::VMHelperLayout::enclosingApp(exe);
  if (!app) return exe;
  std::string clone = cloneURL(vmName, vmPath);
  try {
    ensureClone(app->string(), clone);
  } catch (const std::exception&) {
    return exe;
  }
  std::string candidate = base::paths::append(clone, "Contents/MacOS/" + base::paths::lastComponent(exe));
  struct stat st;
  if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
    return candidate;
  return exe;
}

// Builds the new tree under a temporary name in the same folder and renames it into place, so a
// copy that breaks off halfway does not appear under the final name.
void VMDockApp::ensureClone(const std::string& source, const std::string& clone) const {
  std::string keyDir = base::paths::parent(clone);
  fs::create_directories(keyDir);
  std::string name = base::paths::lastComponent(clone);
  bool ok;
  // Clears out a copy made under the VM's former name and remains of unfinished builds, even when
  // the current copy turns out to be up to date.
  for (const auto& item : listNames(keyDir, ok))
    if (item != name) removeQuietly(base::paths::append(keyDir, item));
  std::error_code ec;
  if (fs::exists(fs::symlink_status(clone, ec)) && isCurrent(clone, source)) return;
  std::string temporary = base::paths::append(keyDir, temporaryName());
  removeQuietly(temporary);
  copyTreePreserving(source, temporary);
  // rename cannot replace a folder that has entries, so the old copy must be gone first.
  removeQuietly(clone);
  if (::rename(temporary.c_str(), clone.c_str()) != 0) {
    // Saved at once, because the cleanup that follows can change errno.
    int error = errno;
    removeQuietly(temporary);
    throw fs::filesystem_error("rename", temporary, clone, std::error_code(error, std::generic_category()));
  }
}

// Compares without reading the programs: two metadata files must be equal byte for byte or absent
// on both sides, and the entries of the source's Contents/MacOS must have counterparts of the same
// size and modification time.
bool VMDockApp::isCurrent(const std::string& clone, const std::string& source) {
  for (const char* rel : {"Contents/Info.plist", "Contents/_CodeSignature/CodeResources"}) {
    auto a = GPU3DFiles::readFile(base::paths::append(source, rel));
    auto b = GPU3DFiles::readFile(base::paths::append(clone, rel));
    if (a.has_value() != b.has_value()) return false;
    if (a && *a != *b) return false;
  }
  std::string sourceMacOS = base::paths::append(source, "Contents/MacOS");
  std::string cloneMacOS = base::paths::append(clone, "Contents/MacOS");
  bool ok;
  auto names = listNames(sourceMacOS, ok);
  // With no programs to compare there is no proof of a match, so the copy counts as stale.
  if (!ok || names.empty()) return false;
  for (const auto& name : names) {
    struct stat a, b;
    if (::lstat(base::paths::append(sourceMacOS, name).c_str(), &a) != 0 ||
        ::lstat(base::paths::append(cloneMacOS, name).c_str(), &b) != 0)
      return false;
    if (a.st_size != b.st_size || a.st_mtim.tv_sec != b.st_mtim.tv_sec || a.st_mtim.tv_nsec != b.st_mtim.tv_nsec)
      return false;
  }
  return true;
}

// True only if the folder existed and was removed. False can mean that there was none, that a
// program still runs from it, or that removal failed. Processes are looked up only once a folder
// is found.
bool VMDockApp::removeClones(const std::string& vmPath, const std::optional<std::vector<std::string>>& running) const {
  std::string keyDir = base::paths::append(resolvedRoot(root), key(vmPath));
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(keyDir, ec))) return false;
  std::vector<std::string> paths = running ? *running : ProcessQueries::runningExecutablePaths();
  if (anyInside(paths, keyDir)) return false;
  fs::remove_all(keyDir, ec);
  return !ec;
}

// Collects the state of the disk for sweepPlan, then carries out its list and returns the paths
// that were really removed.
std::vector<std::string> VMDockApp::sweep(const std::vector<LiveVM>& live,
                                          const std::optional<std::vector<std::string>>& running,
                                          std::chrono::system_clock::time_point now, double grace) const {
  std::string r = resolvedRoot(root);
  bool ok;
  auto names = listNames(r, ok);
  if (!ok) return {};
  std::map<std::string, std::vector<std::string>> keyDirs;
  std::set<std::string> recent;
  for (const auto& name : names) {
    std::string folder = base::paths::append(r, name);
    struct stat st;
    if (!isKeyDirName(name) || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    bool listed;
    auto inner = listNames(folder, listed);
    // A folder that cannot be listed is entered as empty: a live VM then loses nothing from it,
    // but without a live VM the folder as a whole can still be planned for removal.
    keyDirs[name] = listed ? inner : std::vector<std::string>{};
    auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // With a grace of 60, a folder changed 10 seconds ago is spared. Building a copy changes the
    // folder's time, which protects it even while its VM is not yet in live. A time in the future
    // gives a negative age and is spared too.
    if (std::chrono::duration<double>(now - modified).count() < grace) recent.insert(name);
  }
  if (keyDirs.empty()) return {};
  std::vector<std::string> paths = running ? *running : ProcessQueries::runningExecutablePaths();
  std::vector<std::string> removed;
  for (const auto& url : sweepPlan(r, keyDirs, live, paths, recent)) {
    std::error_code ec;
    fs::remove_all(url, ec);
    if (!ec) removed.push_back(url);
  }
  return removed;
}

std::vector<std::string> VMDockApp::sweepPlan(const std::string& root,
                                              const std::map<std::string, std::vector<std::string>>& keyDirs,
                                              const std::vector<LiveVM>& live, const std::vector<std::string>& running,
                                              const std::set<std::string>& recent) {
  std::map<std::string, std::set<std::string>> expected;
  // A set, because one path may be listed under two names; the copies for both are then kept.
  for (const auto& vm : live) expected[key(vm.path)].insert(bundleBaseName(vm.name) + ".app");
  std::vector<std::string> plan;
  for (const auto& [name, inner] : keyDirs) {
    if (!isKeyDirName(name) || recent.count(name)) continue;
    std::string folder = base::paths::append(root, name);
    auto want = expected.find(name);
    if (want == expected.end()) {
      if (!anyInside(running, folder)) plan.push_back(folder);
      continue;
    }
    std::vector<std::string> sorted = inner;
    std::sort(sorted.begin(), sorted.end());
    for (const auto& item : sorted) {
      if (want->second.count(item) || item.starts_with(".")) continue;
      std::string url = base::paths::append(folder, item);
      if (!anyInside(running, url)) plan.push_back(url);
    }
  }
  return plan;
}

}  // namespace kelto
