// The run's parts above the core and the roles each is made with, in one place: the window
// runs' (buildWindowRoles, then attachToWindow once the window exists) and the run without a
// window (installWithoutWindow). The order and the parts that come later are in WindowRoles.h.
#include "pivla/WindowRoles.h"

#include "VMBrand/AppIcon.h"
#include "pivla/CoherenceRunnerLinks.h"
#include "pivla/ExeRunHostMaker.h"
#include "pivla/RunnerAutoPause.h"
#include "pivla/SeamlessRunnerLinks.h"
#include "pivla/SeamlessStartLinks.h"
#include "pivla/SessionUpdateGuard.h"
#include "pivla/SessionWindowAgent.h"
#include "pivla/SessionWindowSuspend.h"
#include "pivla/WiredParts.h"
#include "pivla/WindowAgentHost.h"
#include "pivla/agent/AgentCursor.h"
#include "pivla/agent/AgentWindow.h"
#include "pivla/agent/GuestAgentBridge.h"
#include "pivla/agent/GuestExecHost.h"
#include "pivla/agent/UpdateGuard.h"
#include "pivla/control/AgentControl.h"
#include "pivla/control/GuestPause.h"
#include "pivla/control/HostPower.h"
#include "pivla/control/IntegrationControl.h"
#include "pivla/control/SuspendResume.h"
#include "pivla/gamemode/GameModeController.h"
#include "pivla/gamemode/GameModeSlot.h"
#include "pivla/integration/AgentLink.h"
#include "pivla/integration/ExeRunHost.h"
#include "pivla/integration/GuestIntegrations.h"
#include "pivla/integration/IntegrationHooks.h"
#include "pivla/integration/RunnerLinks.h"
#include "pivla/seamless/CoherenceController.h"
#include "pivla/seamless/SeamlessHooks.h"
#include "pivla/seamless/start/CoherenceAutoStart.h"
#include "pivla/seamless/start/CoordinatorOverlay.h"
#include "pivla/seamless/start/SeamlessStart.h"
#include "pivla/session/RunnerSession.h"
#include "pivla/tools/ToolsBanner.h"
#include "pivla/tools/ToolsHooks.h"
#include "pivla/tools/ToolsWindow.h"
#include "pivla/window/DisplaySettings.h"
#include "pivla/window/GameControl.h"
#include "pivla/window/GuestCursor.h"
#include "pivla/window/GuestStatusBar.h"
#include "pivla/window/GuestWindowControl.h"
#include "pivla/window/GuestWindowController.h"
#include "pivla/window/PreviewWriters.h"
#include "pivla/window/VMOverlayCoordinator.h"
#include "pivla/window/WindowMode.h"
#include "pivla/window/WindowPolicies.h"
#include "platform/ui/Application.h"
#include "platform/ui/Cursor.h"
#include "vmm/agent/AgentHostSession.h"
#include "vmm/usb/XHCIController.h"

namespace pivla {

WindowRun WindowRun::uefi(const WindowSettings& settings) {
  WindowRun run;
  run.machine = true;
  run.integration = true;
  run.seamless = &settings;
  // The entry installs the SIGTERM handling before the UEFI window starts.
  run.sigtermInstalled = true;
  run.seamlessStartAtAssembly = true;
  return run;
}

WindowRun WindowRun::linuxGuest() {
  WindowRun run;
  run.machine = true;
  // The Linux mode's SIGTERM only syncs the disk and ends the process: there is no power button
  // for the close policy "shutdown" to press.
  run.sigtermInstalled = false;
  return run;
}

WindowRun WindowRun::demo(const WindowSettings& settings) {
  WindowRun run;
  run.seamless = &settings;
  return run;
}

namespace {

// The guest's pointer as the host cursor.
class HostCursor final : public AgentCursor {
 public:
  explicit HostCursor(GuestCursor& cursor) : cursor_(cursor) {}
  void setHostCursorRequested(bool on) override { cursor_.setRequested(on); }
  void update(const AgentCursorUpdate& u) override {
    cursor_.update(u.visible, u.png, u.hotX, u.hotY, u.kind, u.frames, u.frameMs);
  }

 private:
  GuestCursor& cursor_;
};

// The board the boot thread sets on the run's state.
class SessionBoard final : public RunningBoard {
 public:
  explicit SessionBoard(RunnerState& run) : run_(run) {}
  std::shared_ptr<const davoz::UEFIBoard> board() const override { return run_.board(); }

 private:
  RunnerState& run_;
};

// Seamless mode's windows under the pointer, over the controller its hooks make for the window:
// none until the window's seamless start has made it, so the cursor never makes it first.
class SeamlessWindowsUnderPointer final : public SeamlessPointer {
 public:
  explicit SeamlessWindowsUnderPointer(RunnerSession& session) : session_(session) {}
  bool pointerOverSeamlessWindow() const override {
    const auto& hooks = wiredParts(session_).seamless;
    if (!hooks || !hooks->made()) return false;
    auto c = hooks->controller();
    return c && c->pointerOverWindow();
  }

 private:
  RunnerSession& session_;
};

// The overlays' view of the run's agent bridge, which the boot thread fills in later.
class BridgeOverlayAgent final : public OverlayAgent {
 public:
  explicit BridgeOverlayAgent(AgentBridgeSlot& agent) : agent_(agent) {}
  bool ready() const override { return agent_.ready(); }
  void scheduleTimeSync() override {
    if (auto bridge = agent_.get()) bridge->scheduleTimeSync();
  }

 private:
  AgentBridgeSlot& agent_;
};

void attachSeamless(RunnerSession& session, const std::shared_ptr<GuestWindowController>& controller,
                    const WindowSettings& settings);

// The machine runner makes the window's seamless start while the window is assembled.
class SessionSeamlessStartInstaller final : public SeamlessStartInstaller {
 public:
  explicit SessionSeamlessStartInstaller(RunnerSession& session) : session_(session) {}
  void install(const std::shared_ptr<GuestWindowController>& c) override {
    attachSeamless(session_, c, session_.config().window);
  }

 private:
  RunnerSession& session_;
};

// The runner's application icon, the brand's at 1024 points: the opener shim carries it. Drawn
// only when the opener is written, and never read back from the window system, so a run without
// a window gives the opener the same icon.
std::shared_ptr<const graphics::CGImage> runnerIcon() { return vmbrand::AppIcon::render(1024); }

// The control pipe's "notif" and "tray". The pipe already hands these to the main queue; the
// integration hops there again, harmlessly.
class IntegrationCommands final : public IntegrationControl {
 public:
  explicit IntegrationCommands(IntegrationHooks& integration) : integration_(integration) {}
  void command(const std::vector<std::string>& tokens) override { integration_.testCommand(tokens); }

 private:
  IntegrationHooks& integration_;
};

// The window's "install tools" entries and seamless mode's banners start the installation on the
// run's window, over the run's tools; a run without them has an installer that does nothing.
class RunnerToolsInstaller final : public GuestToolsInstaller {
 public:
  // `tools`: the run's tools (none: the run has none).
  RunnerToolsInstaller(const AgentBridgeSlot& agent, std::shared_ptr<ToolsSlot> tools)
      : tools_(std::move(tools)), agent_(agent) {}
  void startInstall() override {
    if (!tools_) return;
    if (auto c = DisplaySettings::guestWindowController()) startToolsInstall(*c, *tools_, &agent_);
  }

 private:
  std::shared_ptr<ToolsSlot> tools_;
  const AgentBridgeSlot& agent_;
};


// The USB controller of the boot hand-over, looked up at each use: the controller is made on the
// boot thread after game mode, and game mode first asks once the window exists.
class HandOverGameUSB : public GameUSB {
 public:
  explicit HandOverGameUSB(const BootHandOver& devices) : devices_(devices) {}
  bool hasGamepad() const override {
    auto c = devices_.usb;
    return c && c->hasGamepad();
  }
  bool relativeMouseReady() override {
    auto c = devices_.usb;
    return c && c->relativeMouseReady();
  }
  void sendRelative(int dx, int dy, uint8_t buttons, int wheel) override {
    if (auto c = devices_.usb) c->sendRelative(dx, dy, buttons, wheel);
  }
  void sendGamepad(const davoz::GamepadReport& report) override {
    if (auto c = devices_.usb) c->sendGamepad(report);
  }

 private:
  const BootHandOver& devices_;
};

// Seamless mode of the run, looked up at each use: its controller comes with the window.
class RunnerGameSeamless : public GameSeamless {
 public:
  explicit RunnerGameSeamless(RunnerSession& session) : session_(session) {}
  bool active() const override {
    auto c = seamlessControllerOf(session_);
    return c && c->active;
  }
  // A Windows application shown full screen in seamless mode holds the screen's presentation.
  bool fullscreenAppShown() const override {
    auto c = seamlessControllerOf(session_);
    return c && c->active && c->screenState.savedPresentation.has_value();
  }

 private:
  RunnerSession& session_;
};

// The host power watcher (with the facts game mode writes), the window system's mouse, and the
// board's sound card at each change: the board is made on the boot thread.
class RunnerGameEffects : public GameHostEffects {
 public:
  RunnerGameEffects(RunnerSession& session, std::shared_ptr<const GameModeFacts> facts)
      : session_(session), facts_(std::move(facts)) {}
  void reevaluatePower() override { session_.hostPower().setGameModeOverride(facts_->suppressesBatterySaver.load()); }
  void associateMouse(bool associate) override { ui::CGAssociateMouseAndMouseCursorPosition(associate); }
  void audioLatency(bool lowLatency) override {
    if (auto board = session_.state().board())
      if (auto audio = board->audio()) audio->setLowLatencyOutput(lowLatency);
  }

 private:
  RunnerSession& session_;
  std::shared_ptr<const GameModeFacts> facts_;
};

// The run host's owner without a window: the VM itself. No game mode without a window: a program
// started as a game runs as any other. The record still tells the opener the VM's preference.
class WindowlessRunOwner : public ExeRunHost::Owner {
 public:
  WindowlessRunOwner(ExeRunHost::VM vm, GameModeSettings gameMode)
      : vm_(std::move(vm)), gameMode_(std::move(gameMode)) {}
  std::shared_ptr<GuestWindowController> controller() const override { return nullptr; }
  std::optional<ExeRunHost::VM> vm() const override { return vm_; }
  void gameStarted(int64_t) override {}
  void gameEnded(int64_t) override {}
  bool vmPreference() const override { return GameModeController::vmPreference(gameMode_); }

 private:
  ExeRunHost::VM vm_;
  GameModeSettings gameMode_;
};


// The machine's roles, and what the agent bridge and the control pipe reach of the window.
void buildMachineRoles(RunnerSession& session, GuestWindowHooks& roles) {
  const RunnerConfig& config = session.config();
  DisplaySettings& display = session.displaySettings();
  display.configure(config.window.display);
  session.state().setPreviewWriters(
      std::make_shared<PreviewWriters>(config.window.preview, config.window.snapshot, &session.perf()));
  roles.board = std::make_shared<SessionBoard>(session.state());
  roles.agent = std::make_shared<SessionWindowAgent>(session.agentBridge());
  roles.suspend = std::make_shared<SessionWindowSuspend>(session.suspend(), session.pause());
  roles.updateGuard = std::make_shared<SessionUpdateGuard>(session.updateGuard(), config.window.bundlePath);
  // The network daemon's reply names the network the status bar shows.
  if (const auto& netd = session.network().netdSession) {
    const vmnetd::NetdReply& reply = netd->reply();
    NetdFacts facts;
    if (reply.mode) facts.mode = vmnetd::toString(*reply.mode);
    facts.start = reply.start;
    facts.subnet = reply.subnet;
    if (reply.mtu) facts.mtu = static_cast<int>(*reply.mtu);
    roles.netd = facts;
  }
  session.setAgentWindow(makeWindowAgentHost(display));
  // The guest's pointer as the host cursor (the bridge calls it on the main queue), shown by the
  // window and over seamless mode's windows.
  auto& kept = wiredParts(session).cursor;
  kept = std::make_shared<GuestCursor>(roles.seamlessPointer);
  GuestCursor& cursor = *kept;
  session.setAgentCursor(std::make_shared<HostCursor>(cursor));
  session.setWindowControl(std::make_shared<GuestWindowControl>(config.window.hostDisplay, display, cursor));
}

// The guest's agent through the session's bridge, as the integration features reach it.
integration::AgentLink integrationAgent(RunnerSession& session) {
  return integration::AgentLink([agent = &session.agentBridge()]() -> std::shared_ptr<davoz::AgentHostSession> {
    auto bridge = agent->get();
    return bridge ? bridge->session() : nullptr;
  });
}

// What the run's integration reads of the other parts: the agent through the run's bridge and,
// with a window, seamless mode; `windowless`: a run without a window.
integration::RunnerLinks integrationLinks(RunnerSession& session, bool windowless) {
  integration::RunnerLinks links;
  // Before anything asks: no part may start the window system in a process without a window.
  links.windowless = windowless;
  // The integration features reach the guest through the run's agent bridge.
  links.agent = integrationAgent(session);
  if (!windowless) {
    // The applications and Dock menus list the guest's open windows while seamless mode runs.
    auto seamless = std::make_shared<SeamlessRunnerLinks>(session);
    links.seamlessMode = seamless;
    links.dock = seamless;
    links.autoStart = seamless;
  }
  return links;
}

// The session's guest integration with its links, before any part that posts through it.
void makeIntegration(RunnerSession& session, integration::RunnerLinks links) {
  session.integration() =
      std::make_shared<IntegrationHooks>(std::make_shared<const integration::RunnerLinks>(std::move(links)));
}

// The guest integrations the agent bridge creates, and the pipe's "notif" and "tray".
void giveIntegrationRoles(RunnerSession& session, const IntegrationSettings& settings) {
  IntegrationHooks& integration = integrationOf(session);
  session.setAgentIntegrations(integration.install(IntegrationSetup{settings, "", runnerIcon}));
  session.setIntegrationControl(std::make_shared<IntegrationCommands>(integration));
}

// Game mode: the pipe's "game", the battery saver's override, the game devices of the boot's USB
// controller, the Windows-program run host. `integration`: what the run host is made with.
void makeGameMode(RunnerSession& session, const GameModeSettings& settings, const IntegrationSettings& integration) {
  auto facts = std::make_shared<GameModeFacts>();
  GameModeController::Parts parts(std::make_shared<RunnerGameSeamless>(session),
                                  std::make_shared<RunnerGameEffects>(session, facts),
                                  std::make_shared<ExeRunHostMaker>(integration, integrationAgent(session)));
  if (settings.usb) parts.usb = std::make_shared<HandOverGameUSB>(session.bootHandOver());
  parts.agent = &session.agentBridge();
  parts.facts = facts;
  auto slot = std::make_shared<GameModeSlot>(std::move(parts));
  wiredParts(session).gameMode = slot;
  session.setGameControl(slot);
}

// The guest tools: the pipe's "tools", the overlay coordinator's tools banner, updater and
// install overlay, the keyboard installer's USB controller, and the window's tools entry.
void makeTools(RunnerSession& session, GuestWindowHooks& roles) {
  auto& tools = wiredParts(session).tools;
  tools = std::make_shared<ToolsSlot>([&devices = session.bootHandOver()] { return devices.usb; });
  session.setToolsControl(makeToolsControl(tools, [&session] {
    AgentControl* agent = session.agentControl();
    return agent && agent->ready();
  }));
  // The updater's final word goes out as the guest notifications' toast, once they exist.
  installToolsWindowFactories(roles, tools, &integrationOf(session), session.guestExec(),
                              &session.agentBridge());
  auto installer = std::make_shared<RunnerToolsInstaller>(session.agentBridge(), tools);
  wiredParts(session).toolsInstaller = installer;
  roles.tools = installer;
}

// Seamless mode: the window's seamless hooks and the pipe's "coh" reach the one coherence
// controller, whose roles the run's coherence links (agent bridge, pause, display), the run's
// tools installer and the guest integration (toasts) play. `settings`: what the controller is
// made with (the run's window settings, or the demonstration's). Gives `roles` seamless mode, its
// start and the guest's active window.
void makeSeamless(RunnerSession& session, const WindowSettings& settings, GuestWindowHooks& roles) {
  auto& wired = wiredParts(session);
  wired.coherenceLinks = std::make_shared<CoherenceRunnerLinks>(session, integrationOf(session), session.front());
  auto& links = *wired.coherenceLinks;
  CoherenceController::Parts parts(links, links, links, *toolsInstallerOf(session), seamlessNoticePoster(session));
  // The controller's switches start as the run's settings read them; the control pipe changes them.
  parts.settings = settings;
  auto hooks =
      installSeamlessHooks([] { return DisplaySettings::guestWindowController(); }, roles, std::move(parts));
  wired.seamless = hooks;
  session.setSeamlessControl(hooks);
  roles.seamlessStart = std::make_shared<SeamlessRunnerLinks>(session);
}

// The Windows-program run host of a run without a window, kept for the run as game mode keeps
// its own in window mode.
void makeRunHostWithoutWindow(RunnerSession& session, const IntegrationSettings& settings,
                              const GameModeSettings& gameMode) {
  std::shared_ptr<ExeRunHost>& host = wiredParts(session).runHost;
  if (host) return;
  const auto info = windowInfo(session.config().window, nullptr, false);
  auto owner = std::make_unique<WindowlessRunOwner>(ExeRunHost::VM{info.name, info.bundlePath}, gameMode);
  ExeRunHost::Options options;
  options.settings = settings;
  options.agent = integrationAgent(session);
  host = ExeRunHost::make(std::move(owner), std::move(options));
  host->start();
}

// What is made for the window once it exists.

// The "Windows Uygulamaları" menu.
void attachIntegration(RunnerSession& session, const std::shared_ptr<GuestWindowController>& controller) {
  integrationOf(session).attachGuestApps(controller, ui::NSApplication::shared().mainMenu());
}

// The "installGuestTools:" action.
void attachTools(RunnerSession& session, const std::shared_ptr<GuestWindowController>& controller) {
  std::weak_ptr<GuestWindowController> weak = controller;
  auto& kept = wiredParts(session).tools;
  if (!kept) kept = std::make_shared<ToolsSlot>();
  auto install = [weak, tools = kept, agent = &session.agentBridge()](ui::NSObject*) {
    if (auto c = weak.lock()) startToolsInstall(*c, *tools, agent);
  };
  controller->setActionHandler("installGuestTools:", install);
}

// Game mode's controller for the window, with its "Oyun Modu" item after "Kesintisiz" in
// "Görünüm".
void attachGameMode(RunnerSession& session, const std::shared_ptr<GuestWindowController>& controller) {
  auto& slot = wiredParts(session).gameMode;
  if (!slot) return;
  auto gm = slot->attach(controller);
  auto main = ui::NSApplication::shared().mainMenu();
  auto view = main ? main->itemWithTitle("Görünüm") : nullptr;
  auto menu = view ? view->submenu() : nullptr;
  if (!menu) return;
  // After the seamless item, else at the end of the view menu.
  int at = menu->numberOfItems();
  for (int i = 0; i < menu->numberOfItems(); ++i) {
    if (menu->itemAtIndex(i)->action == "toggleCoherence:") at = i + 1;
  }
  menu->insertItem(gm->makeMenuItem(), at);
}

// Seamless mode's start for the window (auto-start, indicator, Dock tile, introduction), with the
// hooks' view of the controller, the start links over the window controller and the overlay
// coordinator. `settings`: what the start is made with (the run's window settings, or the
// demonstration's).
void attachSeamless(RunnerSession& session, const std::shared_ptr<GuestWindowController>& controller,
                    const WindowSettings& settings) {
  // The controller exists from the start: it observes the agent's messages and the screens.
  seamlessControllerOf(session);
  auto& wired = wiredParts(session);
  auto links = std::make_shared<SeamlessStartLinks>(controller, session.agentBridge());
  auto overlay = std::make_shared<seamless::CoordinatorOverlay>(controller.get());
  auto host = std::make_shared<seamless::SeamlessStartHost>(wired.seamless->startControl(), links,
                                                            toolsInstallerOf(session), overlay, links, links);
  host->noActivate = settings.noActivate;

  auto& intro = session.seamlessIntro();
  auto started = seamless::installSeamlessStart(host, settings, intro);
  intro = started.intro;
  wired.seamlessAutoStart = started.autoStart;
  // What the menu's introduction is made with when it is not there yet.
  wired.seamlessStartHost = host;
  wired.seamlessStartSettings = std::make_shared<const WindowSettings>(settings);
  // The window is already up by now: an automatic start that keeps it hidden puts it away again.
  if (started.autoStart && started.autoStart->keepsWindowHidden()) controller->win->orderOut();
}

}  // namespace

std::shared_ptr<GuestToolsInstaller> toolsInstallerOf(RunnerSession& session) {
  auto& installer = wiredParts(session).toolsInstaller;
  // A run whose start made no tools (makeTools makes the installer with them).
  if (!installer) installer = std::make_shared<RunnerToolsInstaller>(session.agentBridge(), nullptr);
  return installer;
}

std::shared_ptr<CoherenceController> seamlessControllerOf(RunnerSession& session) {
  auto& hooks = wiredParts(session).seamless;
  return hooks ? hooks->controller() : nullptr;
}

std::shared_ptr<seamless::CoherenceAutoStart>& seamlessAutoStart(RunnerSession& session) {
  return wiredParts(session).seamlessAutoStart;
}

GuestToastPoster& seamlessNoticePoster(RunnerSession& session) { return integrationOf(session); }

IntegrationHooks& integrationOf(RunnerSession& session) { return *session.integration(); }

bool withGameDevices(const GameModeSettings& settings) {
  return settings.gameDevices.value_or(GameModeController::vmPreference(settings));
}

const GuestWindowHooks& buildWindowRoles(RunnerSession& session, const WindowRun& run) {
  auto roles = std::make_shared<GuestWindowHooks>();
  // The pause menu item and the window's overlays act on the session's guest pause.
  roles->pause = &session.pause();
  roles->overlay.agent = std::make_shared<BridgeOverlayAgent>(session.agentBridge());
  // Before the cursor, which is made with it; seamless mode's controller comes with the window.
  if (run.seamless) roles->seamlessPointer = std::make_shared<SeamlessWindowsUnderPointer>(session);
  if (run.machine) buildMachineRoles(session, *roles);
  WindowPolicies::install(*roles);
  // The parts above the core, before the boot thread starts the agent bridge and the pipe. The
  // integration first: the tools and seamless mode post their notices through it.
  if (run.integration || run.seamless) {
    integration::RunnerLinks links;
    if (run.integration) links = integrationLinks(session, false);
    makeIntegration(session, std::move(links));
  }
  if (run.integration) {
    giveIntegrationRoles(session, session.config().integration);
    makeGameMode(session, session.config().gameMode, session.config().integration);
  }
  if (run.seamless) {
    makeTools(session, *roles);
    makeSeamless(session, *run.seamless, *roles);
  }
  // The auto-pause reads seamless mode, so it comes after it.
  roles->overlay.autoPause =
      std::make_shared<RunnerAutoPause>(session.pause(), session.hostPower(), roles->seamless, roles->seamlessStart,
                                        *session.controlTargets());
  roles->sigtermInstalled = run.sigtermInstalled;
  if (run.seamlessStartAtAssembly) roles->seamlessStartInstaller = std::make_shared<SessionSeamlessStartInstaller>(session);
  auto& kept = wiredParts(session).windowRoles;
  kept = std::move(roles);
  return *kept;
}

void attachToWindow(RunnerSession& session, const WindowRun& run,
                    const std::shared_ptr<GuestWindowController>& controller) {
  if (run.integration) attachIntegration(session, controller);
  if (run.seamless) attachTools(session, controller);
  if (run.integration) attachGameMode(session, controller);
  if (run.seamless && !run.seamlessStartAtAssembly) attachSeamless(session, controller, *run.seamless);
}

void installWithoutWindow(RunnerSession& session, const IntegrationSettings& settings,
                          const GameModeSettings& gameMode) {
  // The guest still hears the reduced-effects setting (and the pipe's changes to it); the mode,
  // DPI and resume hold are the window's and stay absent.
  session.displaySettings().configure(session.config().window.display);
  session.setAgentWindow(makeWindowAgentHost(session.displaySettings()));
  makeIntegration(session, integrationLinks(session, true));
  giveIntegrationRoles(session, settings);
  // The VM as the window would name it.
  const auto info = windowInfo(session.config().window, nullptr, false);
  integrationOf(session).startGuestAppsWithoutWindow(info.name, info.bundlePath);
  makeRunHostWithoutWindow(session, settings, gameMode);
}

}  // namespace pivla
