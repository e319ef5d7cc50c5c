#pragma once
// How the runner's start wires the guest integration in: the agent bridge's creation of the
// integrations object, the applications menu of the VM window with its menu-bar item, and the
// control FIFO's "notif"/"tray" commands.
//
// Main thread, except testCommand (the FIFO's thread).
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pivla/agent/AgentIntegrations.h"
#include "pivla/agent/GuestToastPoster.h"
#include "pivla/integration/GuestAppsMenu.h"
#include "pivla/integration/GuestIntegrations.h"
#include "pivla/settings/IntegrationSettings.h"
#include "pivla/integration/RunnerLinks.h"
#include "platform/graphics/CGImage.h"
#include "platform/ui/Menu.h"

namespace pivla {

class GuestWindowController;

struct IntegrationSetup {
  IntegrationSettings settings;            // the run's integration settings
  std::string home;                        // empty: $HOME
  // The runner's own icon, for the opener shim; none: the opener has no icon.
  std::function<std::shared_ptr<const graphics::CGImage>()> appIcon;
};

// The run's guest integration as the runner's start wires it in: what it reads of the runner
// (the links), the switchboard that the agent bridge's start-up creates once, the applications
// object of the VM window (or of a run without one), and the control FIFO's commands. The runner
// session owns one; it outlives every closure it hands out.
class IntegrationHooks : public GuestToastPoster {
 public:
  // `links`: what the integration reads of the runner's other parts, fixed from now on (none
  // given: no agent, no seamless mode, a window).
  explicit IntegrationHooks(std::shared_ptr<const integration::RunnerLinks> links =
                                std::make_shared<const integration::RunnerLinks>())
      : links_(std::move(links)) {}

  // Before the agent bridge starts: keeps `setup` and returns what the bridge's start-up calls to
  // create the switchboard once (it reaches this object, which outlives it).
  std::shared_ptr<AgentIntegrations> install(IntegrationSetup setup);
  // The switchboard, once the bridge made it.
  const std::shared_ptr<GuestIntegrations>& integrations() const { return integrations_; }
  // Through the switchboard's guest notifications, once they exist; before that, nowhere.
  void postToast(const davoz::GuestToast& toast) override;

  // Once the VM window exists: makes its applications menu (kept for the run) and makes it the
  // submenu of `mainMenu`'s item "Windows Uygulamaları" (the window's menu bar has one; a menu
  // without it gets one after "Görünüm", or at the end). Returns the menu object; a second call
  // returns the first one's.
  std::shared_ptr<GuestAppsMenu> attachGuestApps(const std::shared_ptr<GuestWindowController>& gwc,
                                                 const std::shared_ptr<ui::NSMenu>& mainMenu);
  // A runner without a window: makes the same object (kept for the run) for the VM named `vm`,
  // with no menu in any menu bar: the applications list, icons and shims, the shims' launch
  // requests, the URL router and open-on-host. A second call, or a later attachGuestApps,
  // returns the first one's.
  std::shared_ptr<GuestAppsMenu> startGuestAppsWithoutWindow(const std::string& vm,
                                                             const std::optional<std::string>& bundlePath);
  const std::shared_ptr<GuestAppsMenu>& guestApps() const { return apps_; }  // for tests

  // The control FIFO's "notif" and "tray" commands (all words, the command word first), from any
  // thread: carried out on the main queue.
  void testCommand(std::vector<std::string> words);

 private:
  GuestAppsMenu::Options appsOptions() const;

  std::shared_ptr<const integration::RunnerLinks> links_;
  IntegrationSetup setup_;
  std::shared_ptr<GuestIntegrations> integrations_;
  std::shared_ptr<GuestAppsMenu> apps_;
};

}  // namespace pivla
