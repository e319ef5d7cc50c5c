#pragma once
// Makes the seamless start for a new window's controller, before the window is first ordered, so
// a start that keeps the window hidden is known in time (the window is never shown and hidden).
// The machine runner plays it; a run that makes its seamless start itself leaves it out.
//
// Main thread.
#include <memory>

namespace pivla {

class GuestWindowController;

class SeamlessStartInstaller {
 public:
  virtual ~SeamlessStartInstaller() = default;
  virtual void install(const std::shared_ptr<GuestWindowController>& controller) = 0;
};

}  // namespace pivla
