#pragma once
// The control pipe's "coh" commands, carried out by seamless mode. Held by the run's session
// when seamless mode is wired (window mode); none means no seamless mode.
//
// Main queue.
#include <string>
#include <vector>

namespace pivla {

class SeamlessControl {
 public:
  virtual ~SeamlessControl() = default;
  // The whole token list after "coh", already checked.
  virtual void command(const std::vector<std::string>& subcommand) = 0;
  // Whether there is a seamless controller to switch (one is made now when the window exists).
  virtual bool hasController() = 0;
};

}  // namespace pivla
