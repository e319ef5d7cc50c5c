#pragma once
// The guest pause as the window sees and drives it: its menu item (the paused state, the user's
// toggle, whether a pause would take effect now) and its overlays (why it paused, the shutdown,
// the paused overlay's resume, the demonstration, answering other processes). The run's guest
// pause plays it; a window without one (a test's) never pauses.
//
// Main thread.
namespace pivla {

class WindowPause {
 public:
  virtual ~WindowPause() = default;
  virtual bool paused() const = 0;
  // Paused by auto-pause rather than by a person or another process.
  virtual bool pausedAutomatically() const = 0;
  virtual bool shuttingDown() const = 0;
  // A pause would take effect now: a machine or the demonstration, and no shutdown.
  virtual bool available() const = 0;
  // The menu item's pause or resume, a person's.
  virtual void toggle() = 0;
  // The paused overlay's "Sürdür": a person's resume.
  virtual void resumeByUser() = 0;
  // A demonstration pauses without a machine.
  virtual void enableDemoMode() = 0;
  // Starts answering other processes' pause requests, once the window exists.
  virtual void installPauseIPC() = 0;
};

}  // namespace pivla
