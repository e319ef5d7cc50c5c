#include "base/FileBytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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

int openRegularFile(const std::string& path) {
  // Looked at before the open too: opening some devices does something by itself.
  struct stat before {};
  if (::stat(path.c_str(), &before) == 0 && !S_ISREG(before.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st {};
  const bool known = ::fstat(fd, &st) == 0;
  if (!known || !S_ISREG(st.st_mode)) {
    const int error = known ? EINVAL : errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

std::string RegularFile::reason(uint64_t maxBytes) const {
  switch (status) {
    case Status::ok:
      return "";
    case Status::missing:
      return "yok";
    case Status::notRegular:
      return "düzenli dosya değil";
    case Status::tooLarge:
      return "çok büyük (" + std::to_string(size) + " bayt, en çok " + std::to_string(maxBytes) + ")";
    case Status::unreadable:
      break;
  }
  return std::strerror(error);
}

RegularFile readRegularFile(const std::string& path, uint64_t maxBytes) {
  RegularFile file;
  const int fd = openRegularFile(path);
  if (fd < 0) {
    file.error = errno;
    file.status = errno == EINVAL ? RegularFile::Status::notRegular
                  : errno == ENOENT ? RegularFile::Status::missing
                                    : RegularFile::Status::unreadable;
    return file;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > maxBytes) {
    ::close(fd);
    file.status = RegularFile::Status::tooLarge;
    file.size = static_cast<uint64_t>(st.st_size);
    return file;
  }
  // The size seen plus one byte: the read that finds the end needs no more room, and a file
  // that grew past the bound meanwhile is caught by that byte.
  const uint64_t room = std::min<uint64_t>(static_cast<uint64_t>(st.st_size), maxBytes) + 1;
  file.bytes.resize(static_cast<size_t>(room));
  size_t done = 0;
  for (;;) {
    if (done == file.bytes.size()) {
      if (done > maxBytes) break;
      file.bytes.resize(static_cast<size_t>(std::min<uint64_t>(maxBytes + 1, done * 2 + 65536)));
    }
    const ssize_t n = ::read(fd, file.bytes.data() + done, file.bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      file.error = errno;
      ::close(fd);
      file.bytes.clear();
      return file;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (done > maxBytes) {
    file.bytes.clear();
    file.status = RegularFile::Status::tooLarge;
    file.size = done;
    return file;
  }
  file.bytes.resize(done);
  file.status = RegularFile::Status::ok;
  return file;
}

}  // namespace base
