#include "vmm/machine/HostPages.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace davoz {

namespace {
// Flash images are tens of MiB and filled at once: in 2 MiB pages the kernel takes 32 faults
// for 64 MiB instead of 16,384, which more than halves the time a firmware image takes to load.
constexpr uint64_t kLargePage = 2 << 20;
}  // namespace

HostPages::HostPages(uint64_t size)
    : size_(size),
      data_(static_cast<uint8_t*>(size >= kLargePage ? std::aligned_alloc(kLargePage, roundUp(size, kLargePage))
                                                     : std::aligned_alloc(alignment, roundUp(size, alignment))),
            &std::free) {
  if (!data_) throw std::bad_alloc();
  if (size >= kLargePage) ::madvise(data_.get(), roundUp(size, kLargePage), MADV_HUGEPAGE);  // a hint only
}

std::shared_ptr<HostPages> HostPages::erasedFlash(std::span<const uint8_t> image, uint64_t size) {
  auto pages = std::make_shared<HostPages>(size);
  const uint64_t head = std::min<uint64_t>(image.size(), size);
  if (head) std::memcpy(pages->data(), image.data(), head);  // an empty image may have no data at all
  std::memset(pages->data() + head, 0xFF, size - head);
  return pages;
}

std::shared_ptr<HostPages> HostPages::erasedFlashFromFile(const std::string& path, uint64_t size,
                                                          uint64_t* fileBytes, Longer longer) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    const int error = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    errno = error;
    return nullptr;
  }
  std::shared_ptr<HostPages> pages;
  try {
    pages = std::make_shared<HostPages>(size);
  } catch (const std::bad_alloc&) {
    ::close(fd);
    errno = ENOMEM;
    return nullptr;
  }
  // Read to the end, whatever the size said: one byte past the flash means the file is too
  // large, so the last read asks for one byte more than the room left.
  uint64_t done = 0;
  uint8_t extra = 0;
  for (;;) {
    uint8_t* at = done < size ? pages->data() + done : &extra;
    const size_t want = done < size ? static_cast<size_t>(size - done) : 1;
    const ssize_t n = ::read(fd, at, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      errno = error;
      return nullptr;
    }
    if (n == 0) break;
    if (done >= size && longer == Longer::cut) break;
    if (done >= size) {
      ::close(fd);
      errno = EFBIG;
      return nullptr;
    }
    done += static_cast<uint64_t>(n);
  }
  ::close(fd);
  std::memset(pages->data() + done, 0xFF, size - done);
  if (fileBytes) *fileBytes = done;
  return pages;
}

}  // namespace davoz
