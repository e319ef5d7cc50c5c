#pragma once
// The roles a run's window is made with, in one place: every part the window reaches is built
// here in dependency order, before the window, and the window gets them once when it is made
// (GuestWindow::Info::hooks); nothing fills a role afterwards.
//
// The parts that truly come later than their users are reached through objects made here, each
// of which checks for its part at each use and answers as an absent part until it is there:
//  - the agent bridge, which the boot thread starts once the window exists (AgentBridgeSlot: the
//    window's agent, the overlays' agent, the tools' readiness, seamless mode's links, the
//    integration's agent link);
//  - the machine, its board and the board's devices, which the boot thread makes (RunnerState's
//    board: the window's board role; BootHandOver: the tools' and game mode's USB controller);
//  - the window itself, which seamless mode's controller and the run's tools installer serve
//    (DisplaySettings::guestWindowController: seamless mode's controller is made for it on first
//    use), and what attachToWindow and the window's overlays make for it: seamless mode's start
//    (WiredParts), game mode's controller (GameModeSlot), the tools' updater and keyboard
//    installer (ToolsSlot).
//
// Main thread, before the boot thread starts.
#include <memory>

#include "pivla/control/AutoPauseController.h"

namespace ui {
class NSWindow;
}

namespace pivla {

class GuestWindowController;
class RunnerSession;
struct GuestWindowHooks;
struct WindowSettings;

// Which parts a window run has.
struct WindowRun {
  // The machine's roles: its board, the agent, suspend, the update guard, the network daemon's
  // facts, the window's control and the agent bridge's window and cursor (not the demonstration).
  bool machine = false;
  // The guest integration and game mode, which serve a Windows guest through its agent.
  bool integration = false;
  // The guest tools and seamless mode, made with these settings; none: neither.
  const WindowSettings* seamless = nullptr;
  // SIGTERM handling is installed (the close policy "shutdown" relies on it).
  bool sigtermInstalled = false;
  // The window makes its seamless start while it is assembled (the UEFI run's window).
  bool seamlessStartAtAssembly = false;

  // The UEFI run's window: every part.
  static WindowRun uefi(const WindowSettings& settings);
  // The Linux run's window: the machine's roles only.
  static WindowRun linuxGuest();
  // The demonstration: no machine, with the tools and seamless mode made with `settings`.
  static WindowRun demo(const WindowSettings& settings);
};

// Builds the run's parts for its window in this order: the guest pause and the overlays' agent;
// the machine's roles; the window's own policies; the guest integration and game mode; the
// tools; seamless mode; the auto-pause (which reads seamless mode); the window's switches. The
// session keeps the roles, fixed, for the process (WiredParts::windowRoles); once per session.
const GuestWindowHooks& buildWindowRoles(RunnerSession& session, const WindowRun& run);

// What is made for the window once it exists (main queue, after buildWindowRoles with the same
// `run`): the guest integration's "Windows Uygulamaları" menu, the tools' "installGuestTools:"
// action, game mode's controller and menu, and seamless mode's start (auto-start, indicator,
// Dock tile, introduction) unless the window made it while it was assembled.
void attachToWindow(RunnerSession& session, const WindowRun& run,
                    const std::shared_ptr<GuestWindowController>& controller);

// What the auto-pause controller reads of the VM window: whether it still exists, is
// miniaturised or is visible. A window covered by other windows still counts as visible.
std::unique_ptr<AutoPauseController::Window> autoPauseWindowSight(const std::shared_ptr<ui::NSWindow>& window);

}  // namespace pivla
