/*
 * Keeps the low byte of each write at offset 0 and forwards it, in the same order, to the optional
 * sink.
 */
#include "vmm/machine/SimpleUART.h"

namespace davoz {

void SimpleUART::write(uint64_t offset, int, uint64_t value) {
  if (offset != 0) return;
  std::lock_guard<std::mutex> lock(lock_);
  auto byte = static_cast<uint8_t>(value);
  buf_.push_back(byte);
  // Runs with lock_ held, so the sink must not call write or output on this device.
  if (sink_) sink_(byte);
}

std::vector<uint8_t> SimpleUART::output() const {
  std::lock_guard<std::mutex> lock(lock_);
  return buf_;
}

}  // namespace davoz
