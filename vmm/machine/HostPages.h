#pragma once
// A host buffer aligned to the host's 16 KiB page, so that the hypervisor can map it into the
// guest in place. Fixed size, never moved, freed with its owner.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

namespace davoz {

class HostPages {
 public:
  static constexpr uint64_t alignment = 0x4000;

  // Throws std::bad_alloc when the memory cannot be had. The contents are undefined.
  explicit HostPages(uint64_t size)
      : size_(size),
        data_(static_cast<uint8_t*>(std::aligned_alloc(alignment, roundUp(size))), &std::free) {
    if (!data_) throw std::bad_alloc();
  }

  uint8_t* data() const { return data_.get(); }
  uint64_t size() const { return size_; }

 private:
  static uint64_t roundUp(uint64_t size) {
    return size == 0 ? alignment : (size + alignment - 1) / alignment * alignment;
  }
  uint64_t size_;
  std::unique_ptr<uint8_t, decltype(&std::free)> data_;
};

}  // namespace davoz
