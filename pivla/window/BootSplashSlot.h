#pragma once
// The boot splash a window's frame roads feed while it shows: set by the splash's start, emptied
// when it leaves. The window's controller owns one and hands it to its frame roads.
//
// Threads: any (frames arrive on device threads, surfaces on the main thread).
#include <memory>
#include <mutex>

namespace pivla {

class BootSplashController;

class BootSplashSlot {
 public:
  std::shared_ptr<BootSplashController> get() const;
  void set(std::shared_ptr<BootSplashController> splash);
  // Empties the slot only while it still holds `splash` (a newer splash stays).
  void clearIf(const std::shared_ptr<BootSplashController>& splash);

 private:
  mutable std::mutex lock_;
  std::shared_ptr<BootSplashController> splash_;
};

}  // namespace pivla
