/*
 * Moves items to the trash, copies file trees and strips an extended attribute from a tree.
 * Copying recurses through folders, recreates links as links and hands each regular file to a
 * helper that tries the cheapest method first. Failed copies throw std::system_error carrying
 * errno, while failures to remove an attribute are ignored.
 */
#include "game-launcher/HostFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "base/Trash.h"

namespace gamelauncher::hostfiles {

namespace fs = std::filesystem;

namespace {
[[noreturn]] void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Closes the descriptor on every way out, including a throw. Copying is disabled because two
// owners would close the same number twice.
struct FD {
  int fd = -1;
  explicit FD(int f) : fd(f) {}
  ~FD() {
    if (fd >= 0) ::close(fd);
  }
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
};

// Tries three ways in turn: sharing the blocks through a clone, copying inside the kernel, then
// reading and writing. A failed clone is not an error, as many file systems lack it.
void copyFileData(int in, int out, off_t size) {
  if (::ioctl(out, FICLONE, in) == 0) return;
  off_t done = 0;
  while (done < size) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(size - done), 0);
    if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
      break;  // fall back to plain reads below
    }
    if (n < 0) throwErrno("copy");
    // The source ended before the size measured earlier, so there is nothing left to copy.
    if (n == 0) return;
    done += n;
  }
  if (done >= size) return;
  // Resumes where the kernel copy stopped: if 4 MiB of 10 were done, both files continue at 4 MiB.
  if (::lseek(in, done, SEEK_SET) < 0 || ::lseek(out, done, SEEK_SET) < 0) throwErrno("copy");
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("copy read");
    }
    if (n == 0) return;
    // write may accept fewer bytes than asked, so the rest of the buffer is offered again from
    // off.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        throwErrno("copy write");
      }
      off += w;
    }
  }
}
}  // namespace

fs::path moveToTrash(const fs::path& item) {
  // Dots are resolved as text, so "a/../b" is recorded as ".../b".
  fs::path absolute = fs::absolute(item).lexically_normal();
  return base::Trash::trashItem(absolute.string(), base::Trash::dataHomeOfProcess());
}

// The destination must not exist: symlink, mkdir and O_EXCL each refuse an existing entry.
// Permission bits are carried over, but not owner, times or extended attributes. After a throw,
// whatever was already copied stays in place.
void cloneCopy(const fs::path& from, const fs::path& to) {
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) throwErrno("copy " + from.string());
  if (S_ISLNK(st.st_mode)) {
    // readlink adds no terminator, so one byte is held back for the zero set below. The minimum
    // covers file systems that report a link size of 0.
    std::vector<char> target(std::max<size_t>(4096, static_cast<size_t>(st.st_size) + 1));
    ssize_t n = ::readlink(from.c_str(), target.data(), target.size() - 1);
    if (n < 0) throwErrno("readlink " + from.string());
    target[static_cast<size_t>(n)] = 0;
    if (::symlink(target.data(), to.c_str()) != 0) throwErrno("symlink " + to.string());
  } else if (S_ISDIR(st.st_mode)) {
    // Created writable for us first; the original bits are set once the contents are in.
    if (::mkdir(to.c_str(), (st.st_mode & 07777) | S_IRWXU) != 0) throwErrno("mkdir " + to.string());
    DIR* dir = ::opendir(from.c_str());
    if (!dir) throwErrno("opendir " + from.string());
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; only errno tells them apart, so it has
    // to start at 0.
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    int saved = errno;
    ::closedir(dir);
    if (saved) {
      // closedir may have changed errno, which throwErrno reads.
      errno = saved;
      throwErrno("readdir " + from.string());
    }
    // Runs after the folder is closed, so deep trees do not hold one open folder per level.
    for (const auto& n : names) cloneCopy(from / n, to / n);
    ::chmod(to.c_str(), st.st_mode & 07777);
  } else if (S_ISREG(st.st_mode)) {
    FD in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) throwErrno("open " + from.string());
    // The mode given here is reduced by the umask, which is why the bits are set again once the
    // data is in.
    FD out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777));
    if (out.fd < 0) throwErrno("create " + to.string());
    copyFileData(in.fd, out.fd, st.st_size);
    ::fchmod(out.fd, st.st_mode & 07777);
  } else {
    // Sockets, pipes and devices end here. No call has failed, so errno is set by hand for
    // throwErrno.
    errno = ENOTSUP;
    throwErrno("copy special file " + from.string());
  }
}

// The root is handled separately because the iterator yields only what lies below it. Links are
// changed themselves and not followed, and an iteration error ends the walk silently.
void removeAttributeRecursively(const fs::path& root, const std::string& name) {
  ::lremovexattr(root.c_str(), name.c_str());
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    ::lremovexattr(it->path().c_str(), name.c_str());
  }
}

}  // namespace gamelauncher::hostfiles
