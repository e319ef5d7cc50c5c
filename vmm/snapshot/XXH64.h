#pragma once
// 64-bit xxHash (XXH64). Every checksum of the suspend files uses seed 0 and is stored as a
// little-endian u64.
#include <cstddef>
#include <cstdint>
#include <span>

namespace davoz {

struct XXH64 {
  static uint64_t hash(std::span<const uint8_t> data, uint64_t seed = 0);
  static uint64_t hash(const void* bytes, size_t length, uint64_t seed = 0);
};

}  // namespace davoz
