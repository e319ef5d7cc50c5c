#pragma once
// The guest's latest frame, kept for screenshots: a display source hands every new frame to
// `feed` (any thread); `image` gives a picture of the last one. The pixels are copied, into a
// buffer reused from frame to frame.
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/graphics/CGImage.h"

namespace pivla {

class LatestFrame {
 public:
  // Rows of width × 4 bytes (BGRX), height of them; a frame whose size does not fit is dropped.
  void feed(std::span<const uint8_t> pixels, int width, int height);
  // Nothing before the first frame.
  std::shared_ptr<const graphics::CGImage> image() const;

 private:
  mutable std::mutex lock_;
  std::vector<uint8_t> pixels_;
  int width_ = 0, height_ = 0;
};

}  // namespace pivla
