/*
 * Builds a directory under a hidden temporary name next to its target, holds an flock on it, and
 * turns it into the target with a single rename. The constructor clears leftovers, creates the
 * directory and takes the lock; writeFile and renameInside then fill it, and commit must come last
 * because it empties path_. That empty path_ is also how the destructor knows there is nothing to
 * delete. Flushes and the commit renames go through disk_ and yield 0 or an errno, which the
 * methods turn into exceptions.
 */
#include "vmm/machine/SuspendFolder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "base/Log.h"
#include "vmm/snapshot/SuspendError.h"

namespace davoz {

namespace {

std::string systemText(int error) { return std::strerror(error); }

std::string temporaryPrefix(const std::filesystem::path& target) {
  return "." + target.filename().string() + ".tmp-";
}

// A bare name such as "image" has an empty parent path, which cannot be opened or listed, so it
// becomes ".".
std::filesystem::path parentOf(const std::filesystem::path& target) {
  std::filesystem::path parent = target.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// O_NOFOLLOW makes the open fail when the last component is a link, so a lock or flush cannot land
// on a folder elsewhere.
int openFolder(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

SuspendFolder::Disk SuspendFolder::Disk::system() {
  return {[](int fd, const std::string&) { return ::fsync(fd) == 0 ? 0 : errno; },
          [](const std::string& from, const std::string& to) {
            return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
          }};
}

// The length must match exactly because mkdtemp replaces the six X characters one for one. For
// target "image" the prefix ".image.tmp-" has 11 characters, so only names of 17 can match.
bool SuspendFolder::isTemporaryName(const std::filesystem::path& target, const std::string& name) {
  const std::string prefix = temporaryPrefix(target);
  return name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0;
}

int SuspendFolder::removeStale(const std::filesystem::path& target) {
  const std::filesystem::path parent = parentOf(target);
  std::error_code ec;
  std::vector<std::filesystem::path> stale;
  // Matches are collected first and deleted afterwards, so the listing is not changed while it is
  // being walked. A listing error ends the loop without a throw, and what was found so far is
  // still handled.
  for (auto it = std::filesystem::directory_iterator(parent, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (!isTemporaryName(target, it->path().filename().string())) continue;
    // Only folders of ours: a link planted under the name is not followed.
    if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
    stale.push_back(it->path());
  }
  int removed = 0;
  for (const auto& folder : stale) {
    const int fd = openFolder(folder);
    if (fd < 0) continue;
    // A writer alive holds its folder; one that died let go with its descriptors.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (free) {
      // The lock stays held during the removal and is dropped by the close below, so two clean-ups
      // cannot delete the same folder at once.
      std::filesystem::remove_all(folder, ec);
      if (!ec) {
        ++removed;
        base::logInfo(base::LogTag::suspendImage, "yarım kalmış askı klasörü silindi: " + folder.string());
      }
    }
    ::close(fd);
  }
  return removed;
}

SuspendFolder::SuspendFolder(const std::filesystem::path& target, Disk disk)
    : target_(target), disk_(std::move(disk)) {
  const std::filesystem::path parent = parentOf(target);
  std::filesystem::create_directories(parent);
  removeStale(target);
  // The temporary folder shares the target's parent because rename cannot move a folder to another
  // file system.
  std::string pattern = (parent / (temporaryPrefix(target) + "XXXXXX")).string();
  // mkdtemp writes the chosen name into its argument, so it gets a writable, null-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // mkdtemp creates the folder with mode 0700: the image holds registers and device state.
  if (!::mkdtemp(buffer.data())) {
    throw std::filesystem::filesystem_error("mkdtemp", parent, std::error_code(errno, std::generic_category()));
  }
  path_ = buffer.data();
  lockFD_ = openFolder(path_);
  if (lockFD_ < 0 || ::flock(lockFD_, LOCK_EX | LOCK_NB) != 0) {
    // The error is saved before the clean-up, whose own calls may overwrite errno. The clean-up is
    // done by hand because a constructor that throws gets no destructor call.
    const int error = errno;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    if (lockFD_ >= 0) ::close(lockFD_);
    throw std::filesystem::filesystem_error("flock", path_, std::error_code(error, std::generic_category()));
  }
  // Another start's clean-up may have taken the folder in the instant before it was held.
  struct stat st {};
  if (::fstat(lockFD_, &st) != 0 || st.st_nlink == 0) {
    ::close(lockFD_);
    lockFD_ = -1;
    const std::filesystem::path lost = path_;
    path_.clear();
    throw std::filesystem::filesystem_error("mkdtemp", lost, std::error_code(ENOENT, std::generic_category()));
  }
}

// The folder is deleted before the lock is released, so no other process can take it for a stale
// one halfway through.
SuspendFolder::~SuspendFolder() {
  if (!path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  if (lockFD_ >= 0) ::close(lockFD_);
}

void SuspendFolder::writeFile(const std::string& name, std::span<const uint8_t> bytes, const std::string& label) {
  const std::string path = (path_ / name).string();
  // O_EXCL makes a second write under the same name fail instead of replacing the first file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw SuspendError::io(label + " yazılamadı: " + systemText(errno));
  size_t done = 0;
  int error = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so it is reported as a full disk.
      error = n == 0 ? ENOSPC : errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (!error) error = disk_.fsync(fd, name);
  // The descriptor is closed on every path, but a close error counts only when nothing failed
  // earlier, so the first cause is the one reported.
  if (::close(fd) != 0 && !error) error = errno;
  if (error) throw SuspendError::io(label + " yazılamadı: " + systemText(error));
}

// Nothing is flushed here; the new name becomes durable with the folder flush in commit, so call
// this before it.
void SuspendFolder::renameInside(const std::string& from, const std::string& to, const std::string& label) {
  if (const int error = disk_.rename((path_ / from).string(), (path_ / to).string())) {
    throw SuspendError::io(label + " taşınamadı: " + systemText(error));
  }
}

void SuspendFolder::commit(const std::string& label) {
  // The folder's entries first, so that the renamed folder never lacks a file's name.
  if (const int error = disk_.fsync(lockFD_, "folder")) {
    throw SuspendError::io(label + " taşınamadı: " + systemText(error));
  }
  // rename replaces a target folder only if it is empty, so an older image must be gone by now. On
  // failure path_ is still set and the destructor removes the temporary folder.
  if (const int error = disk_.rename(path_.string(), target_.string())) {
    throw SuspendError::io(label + " taşınamadı: " + systemText(error));
  }
  // From here the destructor leaves the folder alone. The lock belongs to the open folder, not its
  // name, so it stays held on the target until this object is destroyed.
  path_.clear();
  // Then the parent that holds the new name; a failure now leaves a whole image in place.
  const int parent = openFolder(parentOf(target_));
  if (parent >= 0) {
    if (const int error = disk_.fsync(parent, "parent")) {
      base::logWarning(base::LogTag::suspendImage, "üst klasör diske yazılamadı: " + systemText(error));
    }
    ::close(parent);
  }
}

}  // namespace davoz
