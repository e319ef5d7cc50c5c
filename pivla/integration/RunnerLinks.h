#pragma once
// What the integration features need of runner parts that live elsewhere (the agent bridge,
// seamless mode), as the objects playing those roles, given by the runner's start when it makes
// the run's integration and fixed from then on. The integration objects share them; a role not
// set reads as "seamless mode off".
//
// Main thread only.
#include <memory>

#include "pivla/integration/AgentLink.h"
#include "pivla/integration/SeamlessAutoStartLink.h"
#include "pivla/integration/SeamlessDock.h"
#include "pivla/integration/SeamlessMode.h"

namespace pivla::integration {

struct RunnerLinks {
  // The runner runs without a window and without the application's event loop: the features
  // then leave the window system alone (no tray item, no banners, no window to bring forward,
  // no application delegate), since nothing would show or answer them.
  bool windowless = false;

  // The guest's agent through the run's bridge; none: no agent.
  AgentLink agent;

  // Seamless mode, its Dock window list and its automatic start; none: seamless mode off.
  std::shared_ptr<SeamlessMode> seamlessMode;
  std::shared_ptr<SeamlessDock> dock;
  std::shared_ptr<SeamlessAutoStartLink> autoStart;

  // Seamless mode runs.
  bool seamless() const;
};

}  // namespace pivla::integration
