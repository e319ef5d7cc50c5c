#include "vmm/storage/SparseDisk.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "vmm/machine/HVError.h"

namespace davoz {

void SparseDisk::create(const std::string& path, int64_t gigabytes) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return;  // something exists: leave it as it is
  if (gigabytes < 1) {
    throw HVError::guest("geçersiz disk boyutu: " + std::to_string(gigabytes) + " GB");
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw HVError::guest("disk imajı oluşturulamadı: " + path + " (" + std::strerror(errno) + ")");
  // Checked: the length must fit off_t.
  int error = EFBIG;
  const bool ok = gigabytes <= (INT64_MAX >> 30) &&
                  (::ftruncate(fd, static_cast<off_t>(gigabytes << 30)) == 0 || ((error = errno), false));
  ::close(fd);
  // An empty file left here would pass for an existing disk on the next start.
  if (!ok) {
    ::unlink(path.c_str());
    throw HVError::guest("ftruncate başarısız: " + path + " (" + std::strerror(error) + ")");
  }
}

}  // namespace davoz
