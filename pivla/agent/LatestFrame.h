#pragma once
// The guest's latest frame, kept for screenshots: a presenter of the runner's frame sink hands
// every new frame to `present` (the sink's thread); `image` gives a picture of the last one. The
// frame is kept, not copied: the sink never writes into a frame a presenter still holds.
#include <memory>
#include <mutex>

#include "platform/graphics/CGImage.h"
#include "vmm/display/PresentingFrameSink.h"

namespace pivla {

class LatestFrame {
 public:
  using Frame = davoz::PresentingFrameSink::Frame;
  // A frame too large for a picture is dropped.
  void present(std::shared_ptr<const Frame> frame);
  // Nothing before the first frame.
  std::shared_ptr<const graphics::CGImage> image() const;

 private:
  mutable std::mutex lock_;
  std::shared_ptr<const Frame> frame_;
};

}  // namespace pivla
