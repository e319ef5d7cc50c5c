#pragma once
// Test-side fw_cfg driver: guest RAM as a plain buffer and DMA descriptors written into it the
// way the firmware lays them out (big-endian fields), started through the DMA register with the
// byte-swapped stores a little-endian vCPU makes.
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vmm/machine/FwCfg.h"
#include "vmm/machine/MMIODevice.h"

namespace davoz::testing {

class FakeGuestMemory : public GuestMemory {
 public:
  FakeGuestMemory(uint64_t base, size_t size) : base_(base), ram_(size, 0) {}
  std::optional<uint8_t*> hostPointer(uint64_t gpa, int64_t length) override {
    if (length < 0 || gpa < base_) return std::nullopt;
    uint64_t off = gpa - base_;
    if (off > ram_.size() || static_cast<uint64_t>(length) > ram_.size() - off) return std::nullopt;
    return ram_.data() + off;
  }
  uint8_t* at(uint64_t gpa) { return ram_.data() + (gpa - base_); }
  std::vector<uint8_t> bytes(uint64_t gpa, size_t n) { return {at(gpa), at(gpa) + n}; }
  void put(uint64_t gpa, std::span<const uint8_t> b) { std::memcpy(at(gpa), b.data(), b.size()); }
  uint64_t base() const { return base_; }

 private:
  uint64_t base_;
  std::vector<uint8_t> ram_;
};

inline void putBE(uint8_t* p, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
}
inline uint64_t getBE(const uint8_t* p, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}
// The value a little-endian vCPU stores so that memory holds v big-endian.
inline uint64_t byteSwapped(uint64_t v, int width) {
  uint64_t out = 0;
  for (int i = 0; i < width; ++i) out = (out << 8) | ((v >> (8 * i)) & 0xFF);
  return out;
}

struct FwCfgDriver {
  static constexpr uint64_t kRAM = 0x4000'0000;
  static constexpr uint64_t kDescriptor = kRAM + 0x1000;
  static constexpr uint64_t kBuffer = kRAM + 0x2000;

  explicit FwCfgDriver(size_t ramSize = 1 << 20)
      : mem(std::make_shared<FakeGuestMemory>(kRAM, ramSize)),
        dev(std::make_shared<FwCfg>(FwCfg::defaultBase, mem)) {}

  std::shared_ptr<FakeGuestMemory> mem;
  std::shared_ptr<FwCfg> dev;

  void select(uint16_t selector) { dev->write(0x08, 2, byteSwapped(selector, 2)); }

  // Writes a descriptor at gpa and starts it with one 8-byte store or two 4-byte halves.
  void startDMA(uint64_t gpa, uint32_t control, uint32_t length, uint64_t address,
                bool halves = false) {
    uint8_t* d = mem->at(gpa);
    putBE(d, control, 4);
    putBE(d + 4, length, 4);
    putBE(d + 8, address, 8);
    if (halves) {
      dev->write(0x10, 4, byteSwapped(gpa >> 32, 4));
      dev->write(0x14, 4, byteSwapped(gpa & 0xFFFF'FFFF, 4));
    } else {
      dev->write(0x10, 8, byteSwapped(gpa, 8));
    }
  }
  // The status left in the descriptor's control word.
  uint32_t status(uint64_t gpa = kDescriptor) {
    return static_cast<uint32_t>(getBE(mem->at(gpa), 4));
  }
  // A DMA read of n bytes into the buffer; the status word and the bytes.
  std::pair<uint32_t, std::vector<uint8_t>> dmaRead(uint32_t control, uint32_t n) {
    std::memset(mem->at(kBuffer), 0xEE, n);
    startDMA(kDescriptor, control | FwCfg::DMAControl::read, n, kBuffer);
    return {status(), mem->bytes(kBuffer, n)};
  }
  uint32_t dmaWrite(uint32_t control, std::span<const uint8_t> bytes) {
    mem->put(kBuffer, bytes);
    startDMA(kDescriptor, control | FwCfg::DMAControl::write, static_cast<uint32_t>(bytes.size()),
             kBuffer);
    return status();
  }
};

}  // namespace davoz::testing
