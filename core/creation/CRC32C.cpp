/*
 * Computes the checksum one byte at a time through a 256-entry table that the first call builds.
 */
#include "core/creation/CRC32C.h"

#include <array>

namespace kelto::DiskImport {

namespace {

const std::array<uint32_t, 256>& table() {
  // Built once; static initialisation is thread-safe.
  static const std::array<uint32_t, 256> entries = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return entries;
}

}  // namespace

uint32_t crc32c(std::span<const uint8_t> bytes) {
  const auto& t = table();
  uint32_t crc = 0xFFFFFFFFu;
  // The low byte of the running value, mixed with the input byte, picks the entry. An empty span
  // gives 0, the complement of the initial value.
  for (uint8_t b : bytes) crc = t[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

}  // namespace kelto::DiskImport
