#pragma once
// Makes game mode's Windows-program run host over the guest integration's: the host reports the
// games it starts and ends to the game-mode controller that made it, and names the VM of that
// controller's window.
//
// Main thread.
#include <memory>

#include "pivla/gamemode/GameRunHostMaker.h"
#include "pivla/integration/AgentLink.h"
#include "pivla/settings/IntegrationSettings.h"

namespace pivla {

class ExeRunHostMaker final : public GameRunHostMaker {
 public:
  // `settings`: what each run host is made with; `agent`: the guest's agent through the run's
  // bridge.
  ExeRunHostMaker(IntegrationSettings settings, integration::AgentLink agent)
      : settings_(std::move(settings)), agent_(std::move(agent)) {}

  std::shared_ptr<GameRunHost> makeRunHost(GameModeController& gm) override;

 private:
  IntegrationSettings settings_;
  integration::AgentLink agent_;
};

}  // namespace pivla
