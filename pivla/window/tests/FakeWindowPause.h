#pragma once
// The guest pause as the test sets it; a toggle flips it after telling `onToggle`.
#include <functional>

#include "pivla/window/WindowPause.h"

namespace pivla::windowtest {

class FakeWindowPause : public WindowPause {
 public:
  bool paused() const override { return isPaused; }
  void toggle() override {
    if (onToggle) onToggle();
    isPaused = !isPaused;
  }
  bool available() const override { return isAvailable; }

  bool isPaused = false;
  bool isAvailable = false;
  std::function<void()> onToggle;
};

}  // namespace pivla::windowtest
