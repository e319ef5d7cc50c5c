#pragma once
// Holds a driver thread inside a display-kernel callback: once armed, the next call blocks
// until the test releases it, so a test can make a worker slow to stop.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "guest/harness/DisplayKernel.h"

namespace guestharness {

class ThreadGate {
 public:
  // Before the driver starts: holds the thread that next reports a child status.
  void attachToChildStatus(DisplayKernel& display) {
    display.onChildStatus = [this](const DXGK_CHILD_STATUS&) { pass(); };
  }
  void arm() {
    std::lock_guard guard(lock_);
    armed_ = true;
  }
  bool waitHeld(int seconds = 10) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(seconds), [&] { return held_; });
  }
  void release() {
    std::lock_guard guard(lock_);
    released_ = true;
    changed_.notify_all();
  }
  ~ThreadGate() { release(); }

 private:
  void pass() {
    std::unique_lock guard(lock_);
    if (!armed_) return;
    armed_ = false;
    held_ = true;
    changed_.notify_all();
    changed_.wait(guard, [&] { return released_; });
  }

  std::mutex lock_;
  std::condition_variable changed_;
  bool armed_ = false, held_ = false, released_ = false;
};

}  // namespace guestharness
