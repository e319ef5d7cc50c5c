#pragma once
// The window mode's start wires the parts that live above the runner core: the guest
// integration, game mode, the guest tools and seamless mode. Each part has two steps:
//  - install*: main thread, before the boot thread starts (so before the agent bridge, the
//    control pipe and the window exist): hands the session the part's interfaces for the pipe
//    and the agent bridge, and fills the window's hooks;
//  - attach*: main queue, once the VM window and its controller exist: makes the part's objects
//    for that window and puts its menu items in place.
#include <functional>
#include <memory>
#include <string>

namespace davoz {
struct GuestToast;
}

namespace pivla {
namespace seamless {
class CoherenceAutoStart;
}
namespace integration {
class AgentLink;
struct RunnerLinks;
}

class CoherenceController;
class GuestToastPoster;
class GuestToolsInstaller;
class GuestWindowController;
struct GuestWindowHooks;
class IntegrationHooks;
struct IntegrationSettings;
struct GameModeSettings;
class RunnerSession;
struct WindowSettings;


// What the run's integration reads of the other parts: the agent through the run's bridge and,
// with a window, seamless mode; `windowless`: a run without a window.
integration::RunnerLinks integrationLinks(RunnerSession& session, bool windowless);
// Makes the session's guest integration with its links, before any part that posts through it.
void makeIntegration(RunnerSession& session, integration::RunnerLinks links);
void installIntegration(RunnerSession& session, const IntegrationSettings& settings);
void attachIntegration(RunnerSession& session, const std::shared_ptr<GuestWindowController>& controller);
// The session's guest integration (after makeIntegration).
IntegrationHooks& integrationOf(RunnerSession& session);
// The guest's agent through the session's bridge, as the integration features reach it.
integration::AgentLink integrationAgent(RunnerSession& session);

// `settings`: game mode's own; `integration`: what its Windows-program run host is made with.
void installGameMode(RunnerSession& session, const GameModeSettings& settings, const IntegrationSettings& integration);
// Whether the USB controller carries the gamepad and the relative mouse: HV_GAME_USB when it was
// set, else the VM's game-mode preference.
bool withGameDevices(const GameModeSettings& settings);
void attachGameMode(RunnerSession& session, const std::shared_ptr<GuestWindowController>& controller);

// Gives `roles` the window's tools entry and the overlays' tools role.
void installTools(RunnerSession& session, GuestWindowHooks& roles);
void attachTools(RunnerSession& session, const std::shared_ptr<GuestWindowController>& controller);
// The run's guest tools installer, made by installTools with the run's tools: the window's install
// entries (GuestWindowHooks::tools) and seamless mode's banners start the install on the run's
// window through it. A run without tools gets one that does nothing.
std::shared_ptr<GuestToolsInstaller> toolsInstallerOf(RunnerSession& session);

// `settings`: what seamless mode's controller is made with (the run's window settings, or the
// demonstration's). Gives `roles` seamless mode, its start and the guest's active window.
void installSeamless(RunnerSession& session, const WindowSettings& settings, GuestWindowHooks& roles);
// `settings`: what the seamless start is made with (the run's window settings, or the
// demonstration's). After installSeamless, whose hooks and links the start is handed.
void attachSeamless(RunnerSession& session, const std::shared_ptr<GuestWindowController>& controller,
                    const WindowSettings& settings);
// How seamless mode's notices reach the user: as guest notifications on the Mac, through the
// run's guest integrations once they exist (nothing before, or in a run without them).
GuestToastPoster& seamlessNoticePoster(RunnerSession& session);
// The seamless controller of the session's window, made now when the window exists; none before
// installSeamless, without a window, or in a run without seamless mode.
std::shared_ptr<CoherenceController> seamlessControllerOf(RunnerSession& session);
// The seamless auto-start attachSeamless made for the session's window, if any (a test drops it
// while the window layer still runs).
std::shared_ptr<seamless::CoherenceAutoStart>& seamlessAutoStart(RunnerSession& session);

// A run without a window ("uefi" without HV_WINDOW=1, and "linux"): main thread, once, before the
// boot thread starts. Starts the parts that need no window: the guest integrations made by the
// agent bridge (toasts as the platform's notifications, else only logged; no tray, which is a
// menu-bar item), the control pipe's "notif" and "tray", the applications list with the shims,
// their launch requests, the URL router and open-on-host, and the Windows-program run host. No
// menus, banners, game mode, tools updater or keyboard installer: they live in the window.
void installWithoutWindow(RunnerSession& session, const IntegrationSettings& settings,
                          const GameModeSettings& gameMode);
// The parts of installWithoutWindow, each in its own wiring file.
void installIntegrationWithoutWindow(RunnerSession& session, const IntegrationSettings& settings);
void installRunHostWithoutWindow(RunnerSession& session, const IntegrationSettings& settings,
                                 const GameModeSettings& gameMode);

}  // namespace pivla
