#pragma once
// The one buffer a conversion reads every block into. It comes zero-filled straight from the
// kernel and asks for huge pages: a disk block is tens of MiB, and faulting that in 4 KiB at a
// time (each page zeroed on first touch) costs more than a fifth of converting a GiB on a
// virtual machine, where every small-page fault is dear. Without huge pages it is an ordinary
// zeroed mapping.
#include <cstddef>
#include <cstdint>
#include <span>

namespace kelto {

class BlockBuffer {
 public:
  // Throws std::bad_alloc when the memory cannot be had.
  explicit BlockBuffer(size_t size);
  ~BlockBuffer();
  BlockBuffer(const BlockBuffer&) = delete;
  BlockBuffer& operator=(const BlockBuffer&) = delete;

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  std::span<uint8_t> span() const { return {data_, size_}; }

 private:
  void* mapping_ = nullptr;
  size_t mappingSize_ = 0;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace kelto
