#include "pivla/agent/LatestFrame.h"

#include <utility>

namespace pivla {

void LatestFrame::present(std::shared_ptr<const Frame> frame) {
  if (!frame || frame->width > graphics::CGImage::kMaxDimension || frame->height > graphics::CGImage::kMaxDimension)
    return;
  std::lock_guard lock(lock_);
  frame_ = std::move(frame);
}

std::shared_ptr<const graphics::CGImage> LatestFrame::image() const {
  std::shared_ptr<const Frame> frame;
  {
    std::lock_guard lock(lock_);
    frame = frame_;
  }
  if (!frame) return nullptr;
  return graphics::CGImage::create(frame->width, frame->height, frame->width * 4, graphics::PixelLayout::bgrx,
                                   frame->pixels);
}

}  // namespace pivla
