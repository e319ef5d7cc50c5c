#include "core/creation/BlockBuffer.h"

#include <sys/mman.h>

#include <new>

namespace kelto {

namespace {

// A transparent huge page on x86_64 and on arm64 with 4 KiB pages; only whole, aligned ones are
// used, so the mapping is placed on this boundary.
constexpr size_t kHugePage = size_t{2} << 20;

}  // namespace

BlockBuffer::BlockBuffer(size_t size) : size_(size) {
  if (size == 0) return;
  const size_t rounded = (size + kHugePage - 1) & ~(kHugePage - 1);
  if (rounded < size) throw std::bad_alloc();
  mappingSize_ = rounded + kHugePage;  // room to move the start onto a huge-page boundary
  mapping_ = ::mmap(nullptr, mappingSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping_ == MAP_FAILED) {
    mapping_ = nullptr;
    throw std::bad_alloc();
  }
  const auto start = reinterpret_cast<uintptr_t>(mapping_);
  data_ = reinterpret_cast<uint8_t*>((start + kHugePage - 1) & ~(kHugePage - 1));
  // Advice only: a kernel without transparent huge pages leaves the mapping as it is.
  ::madvise(data_, rounded, MADV_HUGEPAGE);
}

BlockBuffer::~BlockBuffer() {
  if (mapping_) ::munmap(mapping_, mappingSize_);
}

}  // namespace kelto
