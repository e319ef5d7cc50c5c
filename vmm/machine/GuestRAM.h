#pragma once
// Guest RAM: one memfd, mapped shared into the runner, so that other views of guest pages (a
// second mapping of the same pages) can be made from its descriptor. Fixed size, never moved.
#include <cstdint>
#include <optional>
#include <span>

namespace davoz {

class GuestRAM {
 public:
  // Throws HVError when the memory cannot be had (also for a size of 0).
  GuestRAM(uint64_t base, int mib);
  ~GuestRAM();
  GuestRAM(const GuestRAM&) = delete;
  GuestRAM& operator=(const GuestRAM&) = delete;

  uint8_t* data() const { return data_; }
  uint64_t base() const { return base_; }
  int64_t size() const { return size_; }
  int fileDescriptor() const { return fd_; }
  // The host address of [gpa, gpa + length) when it lies wholly in RAM.
  std::optional<uint8_t*> pointer(uint64_t gpa, int64_t length) const;
  // Copies `bytes` to `gpa`; throws HVError when they do not fit in RAM.
  void load(std::span<const uint8_t> bytes, uint64_t gpa) const;

 private:
  const uint64_t base_;
  const int64_t size_;
  int fd_ = -1;
  uint8_t* data_ = nullptr;
};

}  // namespace davoz
