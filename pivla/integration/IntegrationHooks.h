#pragma once
// How the runner's start wires the guest integration in: the agent bridge's creation of the
// integrations object, the applications menu of the VM window with its menu-bar item, and the
// control FIFO's "notif"/"tray" commands.
//
// Main thread, except integrationTestCommand (the FIFO's thread).
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pivla/agent/AgentIntegrations.h"
#include "platform/graphics/CGImage.h"
#include "platform/ui/Menu.h"

namespace pivla {

class GuestAppsMenu;
class GuestWindowController;

struct IntegrationSetup {
  std::map<std::string, std::string> env;  // the process environment
  std::string home;                        // empty: $HOME
  // The runner's own icon, for the opener shim; none: the opener has no icon.
  std::function<std::shared_ptr<const graphics::CGImage>()> appIcon;
};

// Before the agent bridge starts: keeps `setup` and returns what the bridge's start-up calls to
// create GuestIntegrations once.
std::shared_ptr<AgentIntegrations> installIntegrationHooks(IntegrationSetup setup);

// Once the VM window exists: makes its applications menu (kept for the process) and makes it the
// submenu of `mainMenu`'s item "Windows Uygulamaları" (the window's menu bar has one; a menu
// without it gets one after "Görünüm", or at the end). Returns the menu object; a second call
// returns the first one's.
std::shared_ptr<GuestAppsMenu> attachGuestApps(const std::shared_ptr<GuestWindowController>& gwc,
                                               const std::shared_ptr<ui::NSMenu>& mainMenu);
// A runner without a window: makes the same object (kept for the process) for the VM named `vm`,
// with no menu in any menu bar: the applications list, icons and shims, the shims' launch
// requests, the URL router and open-on-host. A second call, or a later attachGuestApps, returns
// the first one's.
std::shared_ptr<GuestAppsMenu> startGuestAppsWithoutWindow(const std::string& vm,
                                                           const std::optional<std::string>& bundlePath);
std::shared_ptr<GuestAppsMenu> guestApps();

// The control FIFO's "notif" and "tray" commands (all words, the command word first).
void integrationTestCommand(std::vector<std::string> words);

}  // namespace pivla
