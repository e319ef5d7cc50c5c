#pragma once
// The guest agent as the window's overlays see it: whether its channel answers (the starting HUD
// and the boot splash wait for it) and the host time it is sent after a resume. The runner plays
// it over the run's agent bridge.
//
// Main thread.
namespace pivla {

class OverlayAgent {
 public:
  virtual ~OverlayAgent() = default;
  virtual bool ready() const = 0;
  // Sends the host time a second from now (a resumed guest's clock is behind).
  virtual void scheduleTimeSync() = 0;
};

}  // namespace pivla
