/*
 * Replaces and copies the frame callback under one lock, so no caller sees it half changed.
 */
#include "vmm/display/DisplaySource.h"

namespace davoz {

void DisplaySource::setOnFrame(FrameCallback callback) {
  std::lock_guard guard(lock_);
  onFrame_ = std::move(callback);
}

DisplaySource::FrameCallback DisplaySource::onFrame() const {
  std::lock_guard guard(lock_);
  return onFrame_;
}

}  // namespace davoz
