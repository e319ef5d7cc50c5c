#pragma once
// The guest's pause and shutdown state as the test sets it.
#include "pivla/tools/GuestRunState.h"

namespace pivla {

class FakeGuestRunState : public GuestRunState {
 public:
  bool paused() const override { return isPaused; }
  bool shuttingDown() const override { return isShuttingDown; }
  bool isPaused = false;
  bool isShuttingDown = false;
};

}  // namespace pivla
