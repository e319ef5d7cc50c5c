#include "pivla/agent/PrivateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace pivla {

namespace {

// A fresh side file: a leftover of an earlier run (or a link someone put there) is removed
// first; O_EXCL with O_NOFOLLOW then refuses anything that appears in between.
int createSide(const std::string& side) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::open(side.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
    struct stat st;
    if (::lstat(side.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return -1;
    ::unlink(side.c_str());
  }
  return -1;
}

}  // namespace

PrivateWrite writePrivateFile(const std::string& path, std::span<const uint8_t> data,
                              const std::string& sideSuffix) {
  const std::string side = path + sideSuffix;
  const int fd = createSide(side);
  if (fd < 0) return PrivateWrite::notWritten;
  bool ok = ::fchmod(fd, 0600) == 0;  // whatever the umask made of it
  size_t done = 0;
  while (ok && done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlink(side.c_str());
    return PrivateWrite::notWritten;
  }
  // rename(2) replaces a link at the final name itself; it never follows it.
  if (::rename(side.c_str(), path.c_str()) == 0) return PrivateWrite::written;
  ::unlink(side.c_str());
  return PrivateWrite::notRenamed;
}

PrivateWrite writePrivateFile(const std::string& path, std::string_view text, const std::string& sideSuffix) {
  return writePrivateFile(
      path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
      sideSuffix);
}

}  // namespace pivla
