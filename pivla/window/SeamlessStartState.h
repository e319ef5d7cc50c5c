#pragma once
// Seamless mode's start as the VM window sees it: whether an automatic start is under way (the
// window is kept hidden for it), the resolution the guest boots at for it, and the introduction
// the help menu opens. The runner's seamless links play it.
//
// Main thread.
#include <optional>
#include <utility>

namespace pivla {

class SeamlessStartState {
 public:
  virtual ~SeamlessStartState() = default;
  virtual bool pending() const = 0;
  virtual std::optional<std::pair<int, int>> bootResolution() const = 0;
  // Opens the introduction at its first page; nothing before the window's seamless start exists.
  virtual void showIntro() = 0;
};

}  // namespace pivla
