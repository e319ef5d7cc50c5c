/*
 * Decides whether a path can serve as a disk and measures open images. problem works on the path
 * before the real open, and sizeOf on the open descriptor; both get a block device's size through
 * sizeOfStat.
 */
#include "vmm/storage/DiskImageCheck.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace davoz {

namespace DiskImageCheck {

namespace {

uint64_t sizeOfStat(int fd, const struct stat& st) {
  if (S_ISREG(st.st_mode)) return static_cast<uint64_t>(st.st_size);
  uint64_t bytes = 0;
  // stat reports no useful size for a block device, so the kernel is asked; a failed ioctl gives
  // 0.
  if (S_ISBLK(st.st_mode) && ::ioctl(fd, BLKGETSIZE64, &bytes) == 0) return bytes;
  return 0;
}

}  // namespace

std::optional<std::string> problem(const std::string& path, uint64_t blockSize) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::string(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return std::string("bir klasör");
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) return std::string("normal dosya ya da blok aygıtı değil");
  uint64_t bytes = static_cast<uint64_t>(st.st_size);
  if (S_ISBLK(st.st_mode)) {
    // This descriptor is only for asking the size and is closed again before the image is opened
    // for use.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::string(std::strerror(errno));
    bytes = sizeOfStat(fd, st);
    ::close(fd);
  }
  // With 512-byte blocks, 511 bytes are refused and 512 accepted.
  if (bytes < blockSize) {
    return "bir bloktan küçük: " + std::to_string(bytes) + " bayt, blok " + std::to_string(blockSize) + " bayt";
  }
  return std::nullopt;
}

uint64_t sizeOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;
  return sizeOfStat(fd, st);
}

}  // namespace DiskImageCheck

}  // namespace davoz
