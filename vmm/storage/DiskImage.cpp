#include "vmm/storage/DiskImage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "vmm/machine/HVError.h"
#include "vmm/storage/CloneWarmup.h"
#include "vmm/storage/DiskImageCheck.h"
#include "vmm/storage/ImageLock.h"

namespace davoz {

namespace {

constexpr uint64_t kISOSectorSize = 2048;

std::string refusalPrefix(DiskImage::Device device) {
  switch (device) {
    case DiskImage::Device::nvme:
      return "NVMe imajı açılamadı: ";
    case DiskImage::Device::virtioBlock:
      return "disk açılamadı: ";
  }
  return "disk açılamadı: ";
}

// Takes the image's locks on `fd`, closing it when another machine holds them.
void holdOrClose(int fd, const std::string& path, bool readOnly) {
  try {
    ImageLock::hold(fd, path, readOnly);
  } catch (...) {
    ::close(fd);
    throw;
  }
}

}  // namespace

DiskImage DiskImage::open(const std::string& path, const Options& options) {
  const std::string prefix = refusalPrefix(options.device);
  if (auto why = DiskImageCheck::problem(path, options.blockSize)) {
    throw HVError::guest(prefix + path + " (" + *why + ")");
  }
  const int fd = ::open(path.c_str(), (options.readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (fd < 0) throw HVError::guest(prefix + path + " (" + std::strerror(errno) + ")");
  holdOrClose(fd, path, options.readOnly);
  CloneWarmup::warm(fd, path, options.readOnly, options.cloneWarmup);
  // The warming write locks and unlocks this same descriptor.
  ImageLock::keepFlock(fd, options.readOnly);
  return made(fd, path, options.readOnly, options.blockSize, DiskImageCheck::sizeOf(fd));
}

DiskImage DiskImage::openISO(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer: the runner hung at start. A FIFO,
  // socket or character device holds no disc, so it is refused as a missing image is.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode) ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    if (fd >= 0) ::close(fd);
    throw HVError::guest("ISO açılamadı: " + path);
  }
  holdOrClose(fd, path, true);
  // A block device's st_size is 0: its size comes from the device, as a disk's does.
  const uint64_t bytes = S_ISBLK(st.st_mode) ? DiskImageCheck::sizeOf(fd) : static_cast<uint64_t>(st.st_size);
  return made(fd, path, true, kISOSectorSize, bytes);
}

DiskImage DiskImage::made(int fd, std::string path, bool readOnly, uint64_t blockSize, uint64_t bytes) {
  auto open = std::make_shared<Open>();
  open->fd = fd;
  open->path = std::move(path);
  open->readOnly = readOnly;
  open->blockSize = blockSize;
  open->bytes = bytes;
  return DiskImage(std::move(open));
}

DiskImage::Open::~Open() {
  if (fd >= 0) ::close(fd);
}

}  // namespace davoz
