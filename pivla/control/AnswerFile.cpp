#include "pivla/control/AnswerFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace pivla::AnswerFile {

namespace {

// A fresh file: whatever was at the path (a file, a link planted there) is unlinked first, and
// O_EXCL with O_NOFOLLOW makes sure the open creates a new inode of ours.
int createFresh(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

bool writeAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool writeDirect(const std::string& path, std::string_view bytes) {
  const int fd = createFresh(path);
  if (fd < 0) return false;
  const bool ok = writeAll(fd, bytes);
  return ::close(fd) == 0 && ok;
}

bool writeToListeningPipe(const std::string& path, std::string_view bytes) {
  // Without a reader the open fails at once (ENXIO) instead of waiting for one.
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  struct stat st {};
  const bool pipe = ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
  const bool ok = pipe && writeAll(fd, bytes);
  ::close(fd);
  return ok;
}

bool writeReplacing(const std::string& path, std::string_view bytes) {
  const std::string part = path + ".part";
  if (!writeDirect(part, bytes)) {
    ::unlink(part.c_str());
    return false;
  }
  // rename replaces a link at the target rather than writing through it.
  if (::rename(part.c_str(), path.c_str()) != 0) {
    ::unlink(part.c_str());
    return false;
  }
  return true;
}

}  // namespace pivla::AnswerFile
