#include "vmm/machine/SuspendDurability.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace davoz {

namespace {

int openRetrying(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::string failure(const std::string& where, int error) { return where + ": " + std::strerror(error); }

// The names in the folder behind `fd`, "." and ".." left out; false with errno on failure.
bool namesIn(int fd, std::vector<std::string>& names) {
  const int copy = ::dup(fd);
  if (copy < 0) return false;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    const int error = errno;
    ::close(copy);
    errno = error;
    return false;
  }
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  const int error = errno;
  ::closedir(dir);
  errno = error;
  return error == 0;
}

}  // namespace

SuspendDurability::Disk SuspendDurability::Disk::system() {
  return {[](int folderFD, const std::string&, const std::string& name, int flags) {
            return ::unlinkat(folderFD, name.c_str(), flags) == 0 ? 0 : errno;
          },
          [](int fd, const std::string&) { return ::fsync(fd) == 0 ? 0 : errno; },
          [](int fd, const std::string&, const timespec& modified) {
            const timespec times[2] = {{0, UTIME_OMIT}, modified};
            if (::futimens(fd, times) == 0) return 0;
            // A given time needs the owner; "now" only write access, for a disk shared in a group.
            if (errno == EPERM && ::futimens(fd, nullptr) == 0) return 0;
            return errno;
          }};
}

SuspendDurability::Result SuspendDurability::removeImage(const std::filesystem::path& directory, const Disk& disk) {
  Result result;
  const std::string folder = directory.string();
  // A link in place of the folder: the files of the folder it names go, then the link.
  const int fd = openRetrying(folder, O_RDONLY | O_DIRECTORY);
  if (fd < 0) {
    result.error = failure(folder, errno);
    return result;
  }
  auto fail = [&](const std::string& where, int error) {
    if (result.error.empty()) result.error = failure(where, error);
  };
  int error = disk.unlinkAt(fd, folder, "state.bin", 0);
  if (error == 0 || error == ENOENT) {
    error = disk.fsync(fd, folder);
    if (error == 0) result.stateGone = true;
    else fail(folder, error);
  } else {
    fail(folder + "/state.bin", error);
  }

  if (result.stateGone) {
    std::vector<std::string> names;
    if (!namesIn(fd, names)) fail(folder, errno);
    for (const std::string& name : names) {
      struct stat st {};
      const bool isFolder = ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      if (isFolder) {
        // Nothing of ours: the image holds files only. Its removal needs no ordering.
        std::error_code ec;
        std::filesystem::remove_all(directory / name, ec);
        if (ec) fail(folder + "/" + name, ec.value());
      } else if (const int e = disk.unlinkAt(fd, folder, name, 0); e != 0 && e != ENOENT) {
        fail(folder + "/" + name, e);
      }
    }
    if (const int e = disk.fsync(fd, folder)) fail(folder, e);
  }
  ::close(fd);
  if (!result.error.empty()) return result;

  // "…/image/" names the same folder as "…/image".
  std::filesystem::path named = directory;
  while (named.filename().empty() && named.has_relative_path()) named = named.parent_path();
  const std::string parent = named.has_parent_path() ? named.parent_path().string() : ".";
  const std::string name = named.filename().string();
  const int parentFD = openRetrying(parent, O_RDONLY | O_DIRECTORY);
  if (parentFD < 0) {
    result.error = failure(parent, errno);
    return result;
  }
  struct stat st {};
  const bool link = ::fstatat(parentFD, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
  error = disk.unlinkAt(parentFD, parent, name, link ? 0 : AT_REMOVEDIR);
  if (error == 0 || error == ENOENT) error = disk.fsync(parentFD, parent);
  ::close(parentFD);
  if (error) {
    result.error = failure(parent, error);
    return result;
  }
  result.removed = true;
  return result;
}

std::string SuspendDurability::syncDiskTime(const std::string& disk, const Disk& calls) {
  const int fd = openRetrying(disk, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return failure(disk, errno);
  int error = calls.fsync(fd, disk);
  ::close(fd);
  if (error == EINVAL || error == EROFS) error = 0;
  return error ? failure(disk, error) : std::string();
}

std::string SuspendDurability::outdateDiskStamp(const std::string& disk, const Disk& calls) {
  // Never blocks on a pipe, and needs no write access: the owner may set the time.
  const int fd = openRetrying(disk, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return failure(disk, errno);
  struct stat st {};
  int error = ::fstat(fd, &st) == 0 ? 0 : errno;
  if (!error) {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Later than the recorded time even when the host clock is not.
    const timespec& was = st.st_mtim;
    if (now.tv_sec < was.tv_sec || (now.tv_sec == was.tv_sec && now.tv_nsec <= was.tv_nsec)) {
      now = was;
      if (++now.tv_nsec == 1'000'000'000) {
        now.tv_nsec = 0;
        ++now.tv_sec;
      }
    }
    error = calls.setModified(fd, disk, now);
  }
  if (!error) error = calls.fsync(fd, disk);
  ::close(fd);
  return error ? failure(disk, error) : std::string();
}

}  // namespace davoz
