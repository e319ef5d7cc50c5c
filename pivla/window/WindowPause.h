#pragma once
// The guest pause as the window's menu and overlays use it: the paused state, the user's toggle,
// and whether a pause would take effect now (a machine or the demonstration, and no shutdown).
// The runner's guest pause plays it.
//
// Main thread.
namespace pivla {

class WindowPause {
 public:
  virtual ~WindowPause() = default;
  virtual bool paused() const = 0;
  virtual void toggle() = 0;
  virtual bool available() const = 0;
};

}  // namespace pivla
