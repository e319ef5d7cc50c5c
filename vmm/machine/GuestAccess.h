#pragma once
// Little-endian access to device structures in guest RAM. Addresses and lengths come from the
// guest, so a range that wraps or does not lie wholly in RAM gives nothing.
#include <bit>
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

// A field the guest and a device thread both use to hand buffers over (a ring index, a phase
// tag): an aligned 2-, 4- or 8-byte field is read with acquire and written with release order
// as one access, so what was written before the field is seen by whoever reads it after.
template <typename T>
inline bool atomicField(const uint8_t* p, int n) {
  return std::endian::native == std::endian::little && n == int(sizeof(T)) &&
         reinterpret_cast<uintptr_t>(p) % sizeof(T) == 0;
}

inline uint64_t loadLEAcquire(const uint8_t* p, int n) {
  if (atomicField<uint16_t>(p, n)) return __atomic_load_n(reinterpret_cast<const uint16_t*>(p), __ATOMIC_ACQUIRE);
  if (atomicField<uint32_t>(p, n)) return __atomic_load_n(reinterpret_cast<const uint32_t*>(p), __ATOMIC_ACQUIRE);
  if (atomicField<uint64_t>(p, n)) return __atomic_load_n(reinterpret_cast<const uint64_t*>(p), __ATOMIC_ACQUIRE);
  return loadLE(p, n);
}

inline void storeLERelease(uint8_t* p, int n, uint64_t v) {
  if (atomicField<uint16_t>(p, n)) return __atomic_store_n(reinterpret_cast<uint16_t*>(p), uint16_t(v), __ATOMIC_RELEASE);
  if (atomicField<uint32_t>(p, n)) return __atomic_store_n(reinterpret_cast<uint32_t*>(p), uint32_t(v), __ATOMIC_RELEASE);
  if (atomicField<uint64_t>(p, n)) return __atomic_store_n(reinterpret_cast<uint64_t*>(p), v, __ATOMIC_RELEASE);
  storeLE(p, n, v);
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

// A ring index or flag in guest RAM, in order (see loadLEAcquire).
inline std::optional<uint64_t> loadGuestAcquire(GuestMemory& mem, uint64_t gpa, int n) {
  auto p = guestBytes(mem, gpa, static_cast<uint64_t>(n));
  if (!p) return std::nullopt;
  return loadLEAcquire(*p, n);
}

inline void storeGuestRelease(GuestMemory& mem, uint64_t gpa, int n, uint64_t v) {
  if (auto p = guestBytes(mem, gpa, static_cast<uint64_t>(n))) storeLERelease(*p, n, v);
}

}  // namespace davoz
