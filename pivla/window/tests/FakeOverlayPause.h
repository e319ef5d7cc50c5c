#pragma once
// The guest pause as a test sets it, counting what the overlays asked of it.
#include "pivla/window/OverlayPause.h"

namespace pivla::windowtest {

class FakeOverlayPause : public OverlayPause {
 public:
  bool paused() const override { return pausedNow; }
  bool pausedAutomatically() const override { return automatic; }
  bool shuttingDown() const override { return shutting; }
  void resumeByUser() override { ++resumes; }
  void enableDemoMode() override { ++demoModes; }
  void installPauseIPC() override { ++ipcInstalls; }

  bool pausedNow = false, automatic = false, shutting = false;
  int resumes = 0, demoModes = 0, ipcInstalls = 0;
};

}  // namespace pivla::windowtest
