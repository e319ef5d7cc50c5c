#pragma once
// Little-endian access to device structures in guest RAM. Addresses and lengths come from the
// guest, so a range that wraps or does not lie wholly in RAM gives nothing.
#include <cstdint>
#include <optional>

#include "vmm/machine/MMIODevice.h"

namespace davoz {

inline uint64_t loadLE(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

inline void storeLE(uint8_t* p, int n, uint64_t v) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline std::optional<uint8_t*> guestBytes(GuestMemory& mem, uint64_t gpa, uint64_t length) {
  if (gpa + length < gpa || length > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return mem.hostPointer(gpa, static_cast<int64_t>(length));
}

inline std::optional<uint64_t> loadGuest(GuestMemory& mem, uint64_t gpa, int n) {
  auto p = guestBytes(mem, gpa, static_cast<uint64_t>(n));
  if (!p) return std::nullopt;
  return loadLE(*p, n);
}

// Nothing is written where the range is not guest RAM.
inline void storeGuest(GuestMemory& mem, uint64_t gpa, int n, uint64_t v) {
  if (auto p = guestBytes(mem, gpa, static_cast<uint64_t>(n))) storeLE(*p, n, v);
}

}  // namespace davoz
