#pragma once
// The control pipe's "game" command and game mode's state. Held by the run's session in window
// mode; none means no game mode.
//
// Main queue.
#include <string>
#include <vector>

namespace pivla {

class GameControl {
 public:
  virtual ~GameControl() = default;
  // The whole token list, "game" first.
  virtual void command(const std::vector<std::string>& tokens) = 0;
  virtual bool active() const = 0;
};

}  // namespace pivla
