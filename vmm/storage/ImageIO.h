#pragma once
// The host calls through which a disk controller moves data between guest buffers and its open
// image and makes the image durable. A controller owns one; the default passes every call to the
// kernel, and a test hands in its own to count the syncs or to make calls fail.
#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>

namespace davoz {

class ImageIO {
 public:
  virtual ~ImageIO() = default;
  // One positional vectored call; `flags` as preadv2/pwritev2 take them, 0 for a plain call.
  // Bytes moved, or -1 with errno set.
  virtual ssize_t vectored(int fd, const iovec* iov, int count, int64_t offset, bool write, int flags);
  // fdatasync: the written data (and what is needed to read it back) is on stable storage.
  // 0, or -1 with errno set.
  virtual int syncData(int fd);
  // fsync: the same, with every piece of metadata.
  virtual int syncAll(int fd);
};

}  // namespace davoz
