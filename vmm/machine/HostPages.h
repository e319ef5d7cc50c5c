#pragma once
// A host buffer aligned to the host's 16 KiB page, so that the hypervisor can map it into the
// guest in place. Fixed size, never moved, freed with its owner.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>
#include <string>

namespace davoz {

class HostPages {
 public:
  static constexpr uint64_t alignment = 0x4000;

  // Throws std::bad_alloc when the memory cannot be had. The pages start zeroed; from 2 MiB on
  // they come straight from the kernel, so a page no one writes takes no memory.
  explicit HostPages(uint64_t size);

  // `size` bytes of erased flash (0xFF) holding `image` at their start (cut at `size`).
  static std::shared_ptr<HostPages> erasedFlash(std::span<const uint8_t> image, uint64_t size);
  // The same with the bytes of the file at `path` (a firmware image is tens of MiB, mostly
  // zeros): only the stretches that are not zero are written into the pages, so the rest takes
  // no memory until the guest writes it, and only the part past the file is erased.
  // A file longer than the flash is refused (EFBIG) or, with `Longer::cut`, cut at its size.
  // Nothing, with errno set, when the file cannot be opened or read to its end.
  // `fileBytes` gets the count placed in the flash.
  enum class Longer { refuse, cut };
  static std::shared_ptr<HostPages> erasedFlashFromFile(const std::string& path, uint64_t size,
                                                        uint64_t* fileBytes = nullptr,
                                                        Longer longer = Longer::refuse);

  uint8_t* data() const { return data_.get(); }
  uint64_t size() const { return size_; }

 private:
  static uint64_t roundUp(uint64_t size, uint64_t to) { return size == 0 ? to : (size + to - 1) / to * to; }
  // Frees pages from the heap (`mapped` 0) or unmaps the `mapped` bytes the kernel gave.
  struct Release {
    uint64_t mapped = 0;
    void operator()(uint8_t* pages) const;
  };
  static std::unique_ptr<uint8_t, Release> allocate(uint64_t size);
  uint64_t size_;
  std::unique_ptr<uint8_t, Release> data_;
};

}  // namespace davoz
