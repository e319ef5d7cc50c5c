#pragma once
// The run's parts above the runner core and the roles each is made with, in one place: every
// part the window reaches is built here in dependency order, before the window, and the window
// gets them once when it is made (GuestWindow::Info::hooks); nothing fills a role afterwards. A
// run without a window makes its parts here too (installWithoutWindow). The session makes the
// core's parts in its constructor, each with its roles (session/RunnerSession.h).
//
// The parts that truly come later than their users are reached through objects made here or by
// the session, each of which checks for its part at each use and answers as an absent part until
// it is there:
//  - the agent bridge, which the boot thread starts once the window exists (AgentBridgeSlot: the
//    window's agent, the overlays' agent, the tools' readiness, seamless mode's links, game
//    mode's agent, the integration's agent link, the guest effects of the display settings);
//  - the machine, its board and the board's devices, which the boot thread makes (RunnerState's
//    board: the window's board role, seamless mode's display, game mode's sound; BootHandOver:
//    the tools' and game mode's USB controller);
//  - the front, which the entry sets after the session is made (RunnerSession::front: the pipe's
//    screenshots, seamless mode's presenter), and the guest integration, which this file makes
//    after the session (RunnerSession::integration: the update guard's toasts);
//  - the window itself, which seamless mode's controller and the run's tools installer serve
//    (DisplaySettings::guestWindowController: seamless mode's controller is made for it on first
//    use, and the cursor asks it of seamless windows once made), and what attachToWindow and the
//    window's overlays make for it: seamless mode's start (WiredParts), game mode's controller
//    (GameModeSlot), the tools' updater and keyboard installer (ToolsSlot).
//
// Main thread, before the boot thread starts (attachToWindow: once the window exists).
#include <memory>

namespace pivla {

namespace seamless {
class CoherenceAutoStart;
}

class CoherenceController;
class GuestToastPoster;
class GuestToolsInstaller;
class GuestWindowController;
class IntegrationHooks;
class RunnerSession;
struct GameModeSettings;
struct GuestWindowHooks;
struct IntegrationSettings;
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

// Builds the run's parts for its window in this order: the guest pause, the overlays' agent and
// seamless mode's windows under the pointer; the machine's roles (with the guest cursor, made
// with those windows); the window's own policies; the guest integration and game mode; the
// tools; seamless mode; the auto-pause (which reads seamless mode); the window's switches. The
// session keeps the roles, fixed, for the process (WiredParts::windowRoles); once per session.
const GuestWindowHooks& buildWindowRoles(RunnerSession& session, const WindowRun& run);

// What is made for the window once it exists (main queue, after buildWindowRoles with the same
// `run`): the guest integration's "Windows Uygulamaları" menu, the tools' "installGuestTools:"
// action, game mode's controller and menu, and seamless mode's start (auto-start, indicator,
// Dock tile, introduction) unless the window made it while it was assembled.
void attachToWindow(RunnerSession& session, const WindowRun& run,
                    const std::shared_ptr<GuestWindowController>& controller);

// A run without a window ("uefi" without HV_WINDOW=1, and "linux"): once, before the boot thread
// starts. Makes the parts that need no window: the guest integrations made by the agent bridge
// (toasts as the platform's notifications, else only logged; no tray, which is a menu-bar item),
// the control pipe's "notif" and "tray", the applications list with the shims, their launch
// requests, the URL router and open-on-host, and the Windows-program run host. No menus, banners,
// game mode, tools updater or keyboard installer: they live in the window.
void installWithoutWindow(RunnerSession& session, const IntegrationSettings& settings,
                          const GameModeSettings& gameMode);

// Whether the USB controller carries the gamepad and the relative mouse: HV_GAME_USB when it was
// set, else the VM's game-mode preference.
bool withGameDevices(const GameModeSettings& settings);

// The parts made here, as the other parts and the tests reach them.
// The session's guest integration (once made).
IntegrationHooks& integrationOf(RunnerSession& session);
// The run's guest tools installer, made with the run's tools: the window's install entries
// (GuestWindowHooks::tools) and seamless mode's banners start the install on the run's window
// through it. A run without tools gets one that does nothing.
std::shared_ptr<GuestToolsInstaller> toolsInstallerOf(RunnerSession& session);
// How seamless mode's notices reach the user: as guest notifications on the Mac, through the
// run's guest integrations once they exist (nothing before, or in a run without them).
GuestToastPoster& seamlessNoticePoster(RunnerSession& session);
// The seamless controller of the session's window, made now when the window exists; none before
// seamless mode is made, without a window, or in a run without seamless mode.
std::shared_ptr<CoherenceController> seamlessControllerOf(RunnerSession& session);
// The seamless auto-start made for the session's window, if any (a test drops it while the
// window layer still runs).
std::shared_ptr<seamless::CoherenceAutoStart>& seamlessAutoStart(RunnerSession& session);

}  // namespace pivla
