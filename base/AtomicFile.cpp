/*
 * Replaces a file in a fixed order: write, set the mode, flush, close, rename, flush the folder. A
 * failed step up to the rename unlinks the temporary file and throws with the system's error code.
 */
#include "base/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace base {
namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path, int err) {
  throw std::system_error(err, std::generic_category(), what + " " + path);
}

std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

void writeFileAtomically(const std::string& path, std::span<const uint8_t> data,
                         unsigned defaultMode, Flush flush) {
  mode_t mode = static_cast<mode_t>(defaultMode);
  struct stat st {};
  // The mask drops the file-type bits and keeps the permission, set-id and sticky bits.
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;

  // The same folder means the same file system, which `rename` requires.
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) fail("mkstemp", tmp, errno);
  auto abandon = [&](const char* what) {
    // Saved first, because `close` and `unlink` may overwrite `errno`.
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    fail(what, path, err);
  };
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      // An interrupted write stored nothing and is repeated; a short one advances `done`, and the
      // loop sends the rest.
      if (errno == EINTR) continue;
      abandon("write");
    }
    done += static_cast<size_t>(n);
  }
  // `mkstemp` creates the file for its owner alone, so the mode is set explicitly, and before the
  // rename makes it visible at `path`.
  if (::fchmod(fd, mode) != 0) abandon("fchmod");
  if (flush == Flush::toDisk && ::fsync(fd) != 0) abandon("fsync");
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    fail("close", path, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    fail("rename", path, err);
  }
  if (flush == Flush::none) return;
  // Make the rename itself durable.
  int dfd = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
}

void writeFileAtomically(const std::string& path, std::string_view text, unsigned defaultMode, Flush flush) {
  writeFileAtomically(
      path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
      defaultMode, flush);
}

}  // namespace base
