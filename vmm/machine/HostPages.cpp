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
// Flash images are tens of MiB, written in long stretches: in 2 MiB pages the kernel takes 32
// faults for 64 MiB instead of 16,384, which more than halves the time a written stretch takes.
constexpr uint64_t kLargePage = 2 << 20;

// Zero chunks of a file are skipped, so the read goes through a buffer this size, which stays in
// the processor's cache while its bytes are looked at and copied on.
constexpr size_t kReadChunk = 256 << 10;

bool zeroed(const uint8_t* bytes, size_t n) {
  return n == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, n - 1) == 0);
}
}  // namespace

void HostPages::Release::operator()(uint8_t* pages) const {
  if (mapped) {
    ::munmap(pages, mapped);
  } else {
    std::free(pages);
  }
}

std::unique_ptr<uint8_t, HostPages::Release> HostPages::allocate(uint64_t size) {
  if (size < kLargePage) {
    const uint64_t bytes = roundUp(size, alignment);
    auto* pages = static_cast<uint8_t*>(std::aligned_alloc(alignment, bytes));
    if (!pages) throw std::bad_alloc();
    std::memset(pages, 0, bytes);
    return {pages, Release{}};
  }
  // Fresh anonymous pages read as zeros and take memory only when written. Mapped one large
  // page longer than asked, so that a start on a large page's boundary is within it.
  const uint64_t bytes = roundUp(size, kLargePage);
  void* got = ::mmap(nullptr, bytes + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (got == MAP_FAILED) throw std::bad_alloc();
  auto* raw = static_cast<uint8_t*>(got);
  const uint64_t address = reinterpret_cast<uintptr_t>(raw);
  auto* pages = raw + (roundUp(address, kLargePage) - address);
  if (pages > raw) ::munmap(raw, static_cast<size_t>(pages - raw));
  if (pages + bytes < raw + bytes + kLargePage) {
    ::munmap(pages + bytes, static_cast<size_t>(raw + bytes + kLargePage - (pages + bytes)));
  }
  ::madvise(pages, bytes, MADV_HUGEPAGE);  // a hint only
  return {pages, Release{bytes}};
}

HostPages::HostPages(uint64_t size) : size_(size), data_(allocate(size)) {}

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
  // large, so the last read asks for one byte more than the room left. Only the chunks that are
  // not all zeros are copied into the pages, which start zeroed.
  const auto chunk = std::make_unique_for_overwrite<uint8_t[]>(kReadChunk);
  uint64_t done = 0;
  for (;;) {
    const size_t want = done < size ? static_cast<size_t>(std::min<uint64_t>(size - done, kReadChunk)) : 1;
    const ssize_t n = ::read(fd, chunk.get(), want);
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
    const auto got = static_cast<size_t>(n);
    if (!zeroed(chunk.get(), got)) std::memcpy(pages->data() + done, chunk.get(), got);
    done += got;
  }
  ::close(fd);
  std::memset(pages->data() + done, 0xFF, size - done);
  if (fileBytes) *fileBytes = done;
  return pages;
}

}  // namespace davoz
