/*
 * Builds integers from single bytes, so the result depends neither on the host's byte order nor on
 * the pointer's alignment.
 */
#pragma once
// Explicit-endian field decoding for the disk-image readers; callers check bounds first.
#include <cstdint>

namespace kelto::diskbytes {

inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t le32(const uint8_t* p) {
  // Widened before the shift: as a plain int, a top byte of 0x80 or more would turn the value
  // negative.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t le64(const uint8_t* p) {
  return static_cast<uint64_t>(le32(p)) | static_cast<uint64_t>(le32(p + 4)) << 32;
}
// The bytes 00 00 02 00 give 512 here and 131072 in le32.
inline uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}
inline uint64_t be64(const uint8_t* p) {
  return static_cast<uint64_t>(be32(p)) << 32 | static_cast<uint64_t>(be32(p + 4));
}

}  // namespace kelto::diskbytes
