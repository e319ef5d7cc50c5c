/*
 * Implements two stores on the same pattern: a load returns a copy of a domain, and an update runs
 * the caller's function between a read and a write. The file-backed update creates the folder,
 * takes the folder's lock, reads the domain, lets the function edit it, then writes or unlinks the
 * file, in that order. File loads take neither the folder lock nor the folder creation step, so
 * they can run while a writer is busy.
 */
#include "platform/defaults/DefaultsStore.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <vector>

#include "base/Log.h"
#include "base/AtomicFile.h"

namespace defaults {

bool Store::isValidDomainName(std::string_view name) {
  return !name.empty() && name.size() <= 200 && name.front() != '.' &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// ---- MemoryStore

std::optional<Dictionary> MemoryStore::load(const std::string& domain) const {
  std::lock_guard lock(mutex_);
  auto it = domains_.find(domain);
  if (it == domains_.end()) return std::nullopt;
  return it->second;
}

void MemoryStore::update(const std::string& domain, const Change& change) {
  if (!isValidDomainName(domain)) return;
  // The mutex stays held while `change` runs and is not recursive, so `change` must not call back
  // into this store. It edits a copy: if it throws, the stored domain is untouched.
  std::lock_guard lock(mutex_);
  std::optional<Dictionary> current;
  if (auto it = domains_.find(domain); it != domains_.end()) current = it->second;
  change(current);
  // Whatever is not an object, such as an array assigned by `change`, removes the domain, so
  // load() only ever returns objects.
  if (current && current->is_object())
    domains_[domain] = std::move(*current);
  else
    domains_.erase(domain);
}

// ---- FileStore

namespace {

std::string homeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return "/";
}

// Holds an exclusive flock on the folder's lock file; threads of one process exclude each other
// too, since each holder opens the file itself.
class FolderLock {
 public:
  explicit FolderLock(const std::string& folder) {
    // The lock has a file of its own because domain files are replaced by rename: a flock on a
    // replaced file would stay with the old inode and exclude nobody who opens the new one.
    std::string path = folder + "/.lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      // The destructor does not run when the constructor throws, so the descriptor is closed here;
      // errno is saved first because close() may overwrite it.
      int err = errno;
      ::close(fd_);
      throw std::system_error(err, std::generic_category(), "flock " + path);
    }
  }
  ~FolderLock() { ::close(fd_); }  // closing releases the lock
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

void makeFolder(const std::string& folder) {
  std::error_code ec;
  // create_directories returns true only when it created the folder, so one that already existed
  // keeps its mode.
  if (std::filesystem::create_directories(folder, ec))
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  if (ec) throw std::system_error(ec, "mkdir " + folder);
}

}  // namespace

FileStore::FileStore(std::string folder) : folder_(std::move(folder)) {}

std::string FileStore::defaultFolder() {
  if (const char* dir = std::getenv("KELTO_DEFAULTS_DIR"); dir && *dir) return dir;
  // The XDG base-directory rules ignore a relative XDG_CONFIG_HOME.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
    return std::string(xdg) + "/kelto/defaults";
  return homeFolder() + "/.config/kelto/defaults";
}

// Joins the name unchecked; load() and updateOrThrow() validate it before opening the result.
std::string FileStore::pathForDomain(const std::string& domain) const {
  return folder_ + "/" + domain + ".json";
}

std::optional<Dictionary> FileStore::read(const std::string& path) const {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // With exceptions off, a syntax error yields a discarded value, for which is_object() is false;
  // broken text and valid non-objects such as [1,2] thus share the path below.
  Dictionary value = Dictionary::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_object()) return value;
  std::lock_guard lock(reportMutex_);
  if (!reported_[path]) {
    reported_[path] = true;
    base::logWarning(base::LogTag::defaults, path + " is not a JSON object; read as empty");
  }
  return std::nullopt;
}

std::optional<Dictionary> FileStore::load(const std::string& domain) const {
  if (!isValidDomainName(domain)) return std::nullopt;
  return read(pathForDomain(domain));
}

void FileStore::update(const std::string& domain, const Change& change) {
  // Settings writes have no failure path for their callers: a write that cannot reach the disk
  // is reported here and lost.
  try {
    updateOrThrow(domain, change);
  } catch (const std::exception& e) {
    base::logWarning(base::LogTag::defaults,
                     "cannot write " + pathForDomain(domain) + ": " + e.what());
  }
}

void FileStore::updateOrThrow(const std::string& domain, const Change& change) {
  if (!isValidDomainName(domain)) return;
  std::string path = pathForDomain(domain);
  makeFolder(folder_);
  FolderLock lock(folder_);
  // Read only after the lock is held: two writers starting from the same old content would
  // otherwise drop each other's keys.
  std::optional<Dictionary> current = read(path);
  // Also false for a file that is present but holds no JSON object; the access() check below lets
  // a removal unlink that one too.
  bool existed = current.has_value();
  change(current);
  if (current && current->is_object()) {
    base::writeFileAtomically(
        path, current->dump(2, ' ', false, Dictionary::error_handler_t::replace) + "\n", 0600);
  } else if (existed || ::access(path.c_str(), F_OK) == 0) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      throw std::system_error(errno, std::generic_category(), "unlink " + path);
  }
}

}  // namespace defaults
