#pragma once
// Makes the Windows-program run host for a game-mode controller at its first use. The runner's
// wiring plays it over the guest integration.
//
// Main thread.
#include <memory>

namespace pivla {

class GameModeController;
class GameRunHost;

class GameRunHostMaker {
 public:
  virtual ~GameRunHostMaker() = default;
  // None: no run host.
  virtual std::shared_ptr<GameRunHost> makeRunHost(GameModeController& controller) = 0;
};

}  // namespace pivla
