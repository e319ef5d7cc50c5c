#include "base/FileBytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace base {

std::optional<std::vector<uint8_t>> readFileBytes(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::vector<uint8_t> bytes;
  bool ok = ::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
  // One byte more than the size seen, so that the read finding the end needs no more room; the
  // loop still reads to the end, since the file may grow and pipes have no size.
  if (ok && S_ISREG(st.st_mode)) bytes.reserve(static_cast<size_t>(st.st_size) + 1);
  while (ok) {
    if (bytes.size() == bytes.capacity()) bytes.reserve(bytes.capacity() * 2 + 65536);
    const size_t done = bytes.size();
    bytes.resize(bytes.capacity());
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) {
      bytes.resize(done);
      continue;
    }
    bytes.resize(n > 0 ? done + static_cast<size_t>(n) : done);
    if (n <= 0) ok = n == 0;
    if (n == 0) break;
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return bytes;
}

}  // namespace base
