#pragma once
// The guest pause as the test sets it: a toggle flips it after telling `onToggle`; the overlays'
// requests are counted.
#include <functional>

#include "pivla/window/WindowPause.h"

namespace pivla::windowtest {

class FakeWindowPause : public WindowPause {
 public:
  bool paused() const override { return isPaused; }
  bool pausedAutomatically() const override { return automatic; }
  bool shuttingDown() const override { return shutting; }
  bool available() const override { return isAvailable; }
  void toggle() override {
    if (onToggle) onToggle();
    isPaused = !isPaused;
  }
  void resumeByUser() override { ++resumes; }
  void enableDemoMode() override { ++demoModes; }
  void installPauseIPC() override { ++ipcInstalls; }

  bool isPaused = false, automatic = false, shutting = false, isAvailable = false;
  int resumes = 0, demoModes = 0, ipcInstalls = 0;
  std::function<void()> onToggle;
};

}  // namespace pivla::windowtest
