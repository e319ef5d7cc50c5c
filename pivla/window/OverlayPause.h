#pragma once
// The guest pause as the window's overlays see and drive it: the run's guest pause plays it; a
// window without one (a test's) never pauses.
//
// Main thread.
namespace pivla {

class OverlayPause {
 public:
  virtual ~OverlayPause() = default;
  virtual bool paused() const = 0;
  // Paused by auto-pause rather than by a person or another process.
  virtual bool pausedAutomatically() const = 0;
  virtual bool shuttingDown() const = 0;
  // The paused overlay's "Sürdür": a person's resume.
  virtual void resumeByUser() = 0;
  // A demonstration pauses without a machine.
  virtual void enableDemoMode() = 0;
  // Starts answering other processes' pause requests, once the window exists.
  virtual void installPauseIPC() = 0;
};

}  // namespace pivla
