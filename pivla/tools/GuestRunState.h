#pragma once
// The guest's pause and shutdown state as the keyboard installer waits on it. The window's
// overlay coordinator answers it from the runner's pause state.
//
// Main thread.
namespace pivla {

class GuestRunState {
 public:
  virtual ~GuestRunState() = default;
  virtual bool paused() const = 0;
  virtual bool shuttingDown() const = 0;
};

}  // namespace pivla
