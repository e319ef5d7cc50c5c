/*
 * Encodes the longer values of the suspend stream on top of the header's little-endian appenders:
 * arrays and blobs are a u64 element count and then the elements, with no padding or type marks.
 */
#include "vmm/snapshot/StateWriter.h"

namespace davoz {

void StateWriter::optU64(std::optional<uint64_t> v) {
  boolean(v.has_value());
  if (v) u64(*v);
}

void StateWriter::bytes(std::span<const uint8_t> v) {
  u64(v.size());
  data.insert(data.end(), v.begin(), v.end());
}

void StateWriter::string(std::string_view v) {
  bytes(std::span(reinterpret_cast<const uint8_t*>(v.data()), v.size()));
}

// The count is in elements, not bytes: {5, 6} becomes 2 as a u64 and then four bytes, twelve in
// all.
void StateWriter::u16s(std::span<const uint16_t> v) {
  u64(v.size());
  data.reserve(data.size() + v.size() * 2);
  for (uint16_t x : v) u16(x);
}

void StateWriter::u32s(std::span<const uint32_t> v) {
  u64(v.size());
  data.reserve(data.size() + v.size() * 4);
  for (uint32_t x : v) u32(x);
}

void StateWriter::u64s(std::span<const uint64_t> v) {
  u64(v.size());
  data.reserve(data.size() + v.size() * 8);
  for (uint64_t x : v) u64(x);
}

void StateWriter::bools(const std::vector<bool>& v) {
  u64(v.size());
  data.reserve(data.size() + v.size());
  for (bool x : v) boolean(x);
}

}  // namespace davoz
