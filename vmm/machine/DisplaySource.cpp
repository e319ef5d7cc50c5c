#include "vmm/machine/DisplaySource.h"

#include <utility>

namespace davoz {

void DisplaySource::setFrameSink(std::shared_ptr<FrameSink> sink) {
  std::lock_guard guard(lock_);
  sink_ = std::move(sink);
}

std::shared_ptr<FrameSink> DisplaySource::frameSink() const {
  std::lock_guard guard(lock_);
  return sink_;
}

void DisplaySource::deliverFrame(std::span<const uint8_t> pixels, int width, int height) const {
  if (auto sink = frameSink()) sink->frame(pixels, width, height);
}

}  // namespace davoz
