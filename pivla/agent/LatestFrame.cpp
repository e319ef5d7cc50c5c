#include "pivla/agent/LatestFrame.h"

namespace pivla {

void LatestFrame::feed(std::span<const uint8_t> pixels, int width, int height) {
  if (width <= 0 || height <= 0 || width > graphics::CGImage::kMaxDimension ||
      height > graphics::CGImage::kMaxDimension)
    return;
  const size_t bytes = size_t(width) * size_t(height) * 4;
  if (pixels.size() < bytes) return;
  std::lock_guard lock(lock_);
  pixels_.assign(pixels.begin(), pixels.begin() + static_cast<std::ptrdiff_t>(bytes));
  width_ = width;
  height_ = height;
}

std::shared_ptr<const graphics::CGImage> LatestFrame::image() const {
  std::lock_guard lock(lock_);
  if (width_ == 0) return nullptr;
  return graphics::CGImage::create(width_, height_, width_ * 4, graphics::PixelLayout::bgrx, pixels_);
}

}  // namespace pivla
