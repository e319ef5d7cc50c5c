#pragma once
// Append-only little-endian writer of suspend state. Appending never fails; arrays and blobs
// carry an unsigned 64-bit count or length in front of them.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace davoz {

struct StateWriter {
  std::vector<uint8_t> data;

  void u8(uint8_t v) { data.push_back(v); }
  void u16(uint16_t v) { putLE(v, 2); }
  void u32(uint32_t v) { putLE(v, 4); }
  void u64(uint64_t v) { putLE(v, 8); }
  void i64(int64_t v) { putLE(static_cast<uint64_t>(v), 8); }
  // The platform integer, stored as a signed 64-bit value.
  void integer(int64_t v) { i64(v); }
  void boolean(bool v) { data.push_back(v ? 1 : 0); }
  void optU64(std::optional<uint64_t> v);
  void bytes(std::span<const uint8_t> v);
  void string(std::string_view v);
  void u16s(std::span<const uint16_t> v);
  void u32s(std::span<const uint32_t> v);
  void u64s(std::span<const uint64_t> v);
  void bools(const std::vector<bool>& v);

  // Runs body on a fresh writer and appends its bytes as one blob. When body throws, the
  // exception passes on and nothing is appended.
  template <class Body>
  void nested(Body&& body) {
    StateWriter sub;
    body(sub);
    bytes(sub.data);
  }

  bool operator==(const StateWriter&) const = default;

 private:
  void putLE(uint64_t v, int width) {
    for (int i = 0; i < width; ++i) data.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
};

}  // namespace davoz
