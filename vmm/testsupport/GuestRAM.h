#pragma once
// Guest RAM for tests: a plain host buffer at a guest-physical base (FakeGuestRAM), and typed
// little-endian access plus a bump allocator over any GuestMemory, fake or a real HVMachine
// (GuestRAM). The allocator can leave random gaps between allocations so that a device that
// assumes buffers are contiguous reads the wrong bytes.
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "vmm/machine/MMIODevice.h"

namespace davoz::testsupport {

class FakeGuestRAM : public GuestMemory {
 public:
  FakeGuestRAM(uint64_t base, size_t size) : base_(base), bytes_(size, 0) {}
  std::optional<uint8_t*> hostPointer(uint64_t gpa, int64_t length) override;
  uint64_t base() const { return base_; }
  uint64_t size() const { return bytes_.size(); }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  uint64_t base_;
  std::vector<uint8_t> bytes_;
};

class GuestRAM {
 public:
  // Allocations come from [start, end); `seed` fixes the gaps.
  GuestRAM(GuestMemory& memory, uint64_t start, uint64_t end, uint32_t seed = 1)
      : memory_(&memory), next_(start), end_(end), rng_(seed) {}

  GuestMemory& memory() { return *memory_; }

  // Aligned space; with `gap`, a random 0-255 bytes are skipped first. Fails the test (and
  // returns 0) when the region is exhausted.
  uint64_t alloc(uint64_t size, uint64_t align = 8, bool gap = false);
  uint64_t allocBytes(std::span<const uint8_t> bytes, bool gap = true);

  // Little-endian; an aligned 2-, 4- or 8-byte value is one acquire load or release store, as a
  // device thread's ring accesses are. Bulk bytes are plain copies.
  uint64_t read(uint64_t gpa, int size);
  void write(uint64_t gpa, int size, uint64_t value);
  std::vector<uint8_t> readBytes(uint64_t gpa, size_t n);
  void writeBytes(uint64_t gpa, std::span<const uint8_t> bytes);

 private:
  uint8_t* at(uint64_t gpa, size_t n);
  GuestMemory* memory_;
  uint64_t next_;
  uint64_t end_;
  std::mt19937 rng_;
};

}  // namespace davoz::testsupport
