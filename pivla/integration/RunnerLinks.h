#pragma once
// What the integration features need of runner parts that live elsewhere (the agent bridge,
// seamless mode), as callbacks that their owners fill at the runner's start. The runner session owns the run's links
// and hands them to the integration objects; empty callbacks read as "seamless mode off".
//
// Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "pivla/integration/AgentLink.h"
#include "platform/ui/Layer.h"
#include "vmm/agent/GuestWindowModel.h"

namespace pivla::integration {

struct RunnerLinks {
  // The runner runs without a window and without the application's event loop: the features
  // then leave the window system alone (no tray item, no banners, no window to bring forward,
  // no application delegate), since nothing would show or answer them.
  bool windowless = false;

  // The guest's agent through the run's bridge; none: no agent.
  AgentLink agent;

  // Seamless mode runs (the seamless controller's flag).
  std::function<bool()> seamlessActive;
  // Seamless mode is still starting.
  std::function<bool()> seamlessStarting;
  // Applies the seamless controller's last guest window list again (the guest's own toast
  // windows are then shown or hidden as the notification setting says).
  std::function<void()> reapplyLastList;

  // The seamless controller's Dock window list (application windows with a title, while it
  // runs), its grouping option, its icon of a guest window, and its two window actions.
  std::function<std::vector<davoz::GuestWindowInfo>()> dockWindows;
  std::function<bool()> groupDockWindows;
  std::function<std::shared_ptr<ui::NSImage>(int64_t)> windowIcon;
  std::function<void(int64_t)> focusWindow;
  std::function<void(int64_t)> openNewWindow;
  // The seamless auto-start: whether an automatic start is pending (its indicator shows), and
  // its handling of the user's request for the VM window.
  std::function<bool()> autoStartPending;
  std::function<void()> autoStartWindowRequest;

  bool seamless() const;
};

}  // namespace pivla::integration
