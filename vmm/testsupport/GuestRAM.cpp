/*
 * Backs guest-physical addresses with host memory for tests and hands out space in it. GuestRAM's
 * reads and writes go through at(), which fails the test when the memory refuses a range; the
 * caller then returns zeros or drops the write. alloc() just moves next_ forward, so space is not
 * given back.
 */
#include "vmm/testsupport/GuestRAM.h"

#include <gtest/gtest.h>

#include <cstring>

#include "vmm/machine/GuestAccess.h"

namespace davoz::testsupport {

std::optional<uint8_t*> FakeGuestRAM::hostPointer(uint64_t gpa, int64_t length) {
  if (length < 0 || gpa < base_) return std::nullopt;
  uint64_t rel = gpa - base_;
  // Comparing with the room left after rel avoids a sum that could wrap. A rel equal to the size
  // passes for length 0 alone.
  if (rel > bytes_.size() || bytes_.size() - rel < static_cast<uint64_t>(length)) {
    return std::nullopt;
  }
  return bytes_.data() + rel;
}

uint64_t GuestRAM::alloc(uint64_t size, uint64_t align, bool gap) {
  uint64_t at = next_;
  if (gap) at += std::uniform_int_distribution<uint64_t>(0, 255)(rng_);
  // Rounds up by division, so align must not be 0: 4097 with align 4096 becomes 8192.
  at = (at + align - 1) / align * align;
  if (at + size > end_) {
    ADD_FAILURE() << "test guest RAM exhausted";
    return 0;
  }
  next_ = at + size;
  return at;
}

uint64_t GuestRAM::allocBytes(std::span<const uint8_t> bytes, bool gap) {
  uint64_t at = alloc(bytes.size(), 1, gap);
  writeBytes(at, bytes);
  return at;
}

uint8_t* GuestRAM::at(uint64_t gpa, size_t n) {
  auto p = memory_->hostPointer(gpa, static_cast<int64_t>(n));
  if (!p) {
    ADD_FAILURE() << "test access outside guest RAM at 0x" << std::hex << gpa;
    return nullptr;
  }
  return *p;
}

// Ring indexes, flags and phase tags go through these while device threads use them, with the
// same ordered accesses the devices use (see GuestAccess.h).
uint64_t GuestRAM::read(uint64_t gpa, int size) {
  uint8_t* p = at(gpa, static_cast<size_t>(size));
  return p ? loadLEAcquire(p, size) : 0;
}

void GuestRAM::write(uint64_t gpa, int size, uint64_t value) {
  if (uint8_t* p = at(gpa, static_cast<size_t>(size))) storeLERelease(p, size, value);
}

std::vector<uint8_t> GuestRAM::readBytes(uint64_t gpa, size_t n) {
  std::vector<uint8_t> out(n);
  if (n == 0) return out;
  if (uint8_t* p = at(gpa, n)) std::memcpy(out.data(), p, n);
  return out;
}

void GuestRAM::writeBytes(uint64_t gpa, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  if (uint8_t* p = at(gpa, bytes.size())) std::memcpy(p, bytes.data(), bytes.size());
}

}  // namespace davoz::testsupport
