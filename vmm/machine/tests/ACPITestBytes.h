#pragma once
// Byte readers shared by the ACPI table and loader tests.
#include <cstdint>
#include <string>
#include <vector>

namespace davoz::acpitest {

using Bytes = std::vector<uint8_t>;

inline uint64_t le(const Bytes& b, size_t at, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= uint64_t{b.at(at + i)} << (8 * i);
  return v;
}

// The 8-bit sum of a range; an ACPI table with a correct checksum sums to 0.
inline uint8_t sum(const Bytes& b, size_t from, size_t length) {
  uint8_t s = 0;
  for (size_t i = from; i < from + length; ++i) s = static_cast<uint8_t>(s + b.at(i));
  return s;
}

inline std::string str(const Bytes& b, size_t at, size_t n) {
  return std::string(b.begin() + at, b.begin() + at + n);
}

}  // namespace davoz::acpitest
