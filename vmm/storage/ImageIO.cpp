/*
 * Passes a controller's transfers and syncs straight to the kernel, choosing the simplest call
 * that fits; short counts and errno reach the caller unchanged.
 */
#include "vmm/storage/ImageIO.h"

#include <unistd.h>

namespace davoz {

ssize_t ImageIO::vectored(int fd, const iovec* iov, int count, int64_t offset, bool write, int flags) {
  // Only the v2 calls take flags.
  if (flags != 0) return write ? ::pwritev2(fd, iov, count, offset, flags) : ::preadv2(fd, iov, count, offset, flags);
  // One element needs no vector copied into the kernel.
  if (count == 1) return write ? ::pwrite(fd, iov->iov_base, iov->iov_len, offset) : ::pread(fd, iov->iov_base, iov->iov_len, offset);
  return write ? ::pwritev(fd, iov, count, offset) : ::preadv(fd, iov, count, offset);
}

int ImageIO::syncData(int fd) { return ::fdatasync(fd); }

int ImageIO::syncAll(int fd) { return ::fsync(fd); }

}  // namespace davoz
