#pragma once
// Guest RAM for the device harnesses: Size bytes at guest address Base on the heap (so ASan sees
// overruns), every other address unmapped.
#include <cstddef>
#include <cstdint>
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

}  // namespace davoz::fuzz
