#pragma once
// Counts the frames the window let through to its watchers.
#include "pivla/window/FrameObserver.h"

namespace pivla::windowtest {

class FakeFrameObserver : public FrameObserver {
 public:
  void observeFrame(std::span<const uint8_t>, int, int) override { ++frames; }
  int frames = 0;
};

}  // namespace pivla::windowtest
