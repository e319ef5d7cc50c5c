#pragma once
// Looks at each frame the window is about to show, before the boot splash does. Frames are packed
// BGRX rows.
//
// The frame sink's thread.
#include <cstdint>
#include <span>

namespace pivla {

class FrameObserver {
 public:
  virtual ~FrameObserver() = default;
  virtual void observeFrame(std::span<const uint8_t> pixels, int width, int height) = 0;
};

}  // namespace pivla
