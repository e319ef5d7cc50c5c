#pragma once
// Guest RAM for the device harnesses: Size bytes at guest address Base on the heap (so ASan sees
// overruns), every other address unmapped. Also the harnesses' reading of their input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "vmm/machine/MMIODevice.h"

namespace davoz::fuzz {

template <uint64_t Base, size_t Size>
class FuzzRAM : public GuestMemory {
 public:
  std::optional<uint8_t*> hostPointer(uint64_t gpa, int64_t length) override {
    if (length < 0 || gpa < Base) return std::nullopt;
    uint64_t rel = gpa - Base;
    if (rel > Size || Size - rel < static_cast<uint64_t>(length)) return std::nullopt;
    return bytes.data() + rel;
  }
  std::vector<uint8_t> bytes = std::vector<uint8_t>(Size, 0);
};

// The fuzzer's bytes, taken front to back in fixed-size pieces.
struct Input {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  // Copies the next n bytes; false (and nothing taken) when fewer are left.
  bool take(void* out, size_t n) {
    if (size - at < n) return false;
    std::memcpy(out, data + at, n);
    at += n;
    return true;
  }
};

// n little-endian bytes as a number.
inline uint64_t le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

}  // namespace davoz::fuzz
