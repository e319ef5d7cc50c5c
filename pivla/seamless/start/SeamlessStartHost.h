#pragma once
// What the seamless start needs of the runner around it, one role each: the seamless-mode
// controller, the runner window's controller, the guest tools' install, the VM window's overlay
// coordinator, the agent and a few system settings. The runner hands it the objects that play
// them when it installs the seamless start; tests hand it recording doubles. The host keeps its
// roles for as long as the start's parts keep it.
//
// Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pivla/log/RunnerNotifications.h"
#include "pivla/seamless/start/BannerOverlay.h"
#include "pivla/seamless/start/HiddenWindowKeeper.h"
#include "pivla/seamless/start/SeamlessModeControl.h"
#include "pivla/seamless/start/StartAgent.h"
#include "pivla/seamless/start/StartSystem.h"
#include "pivla/seamless/start/StartWindow.h"
#include "pivla/window/GuestToolsInstaller.h"
#include "platform/geometry/CGGeometry.h"
#include "vmm/seamless/CoherenceStartup.h"

namespace ui {
class NSObject;
class NSView;
class NSWindow;
}  // namespace ui

namespace pivla::seamless {

using ExitReason = davoz::CoherenceStartup::ExitReason;

// In-process notifications the seamless start observes.
inline constexpr const char* kAgentConnected = RunnerNotifications::agentConnected;
inline constexpr const char* kUserSessionStarted = RunnerNotifications::userSessionStarted;
inline constexpr const char* kAgentDisconnected = RunnerNotifications::agentDisconnected;
inline constexpr const char* kCoherenceChanged = RunnerNotifications::coherenceChanged;
inline constexpr const char* kGuestShuttingDown = RunnerNotifications::guestShuttingDown;

// A banner as the overlay coordinator shows it: a warning with a symbol, a text, a tooltip and
// its buttons in order.
struct BannerSpec {
  enum class Style { push, secondary, link, close };
  struct Button {
    std::string title;
    Style style = Style::push;
    std::function<void()> action;
  };
  std::string symbol;
  std::string text;
  std::string tooltip;
  bool warning = true;
  std::vector<Button> buttons;
};

struct SeamlessStartHost {
  SeamlessStartHost(std::shared_ptr<SeamlessModeControl> controller, std::shared_ptr<StartWindow> window,
                    std::shared_ptr<GuestToolsInstaller> tools, std::shared_ptr<BannerOverlay> overlay,
                    std::shared_ptr<StartAgent> agent, std::shared_ptr<StartSystem> system)
      : controller(std::move(controller)),
        window(std::move(window)),
        tools(std::move(tools)),
        overlay(std::move(overlay)),
        agent(std::move(agent)),
        system(std::move(system)) {}

  const std::shared_ptr<SeamlessModeControl> controller;
  const std::shared_ptr<StartWindow> window;
  const std::shared_ptr<GuestToolsInstaller> tools;
  const std::shared_ptr<BannerOverlay> overlay;
  const std::shared_ptr<StartAgent> agent;
  const std::shared_ptr<StartSystem> system;
  // The no-activate switch (HV_NO_ACTIVATE exactly "1").
  bool noActivate = false;
};

}  // namespace pivla::seamless
