#include "pivla/WindowRoles.h"

#include "base/PathRules.h"
#include "core/library/CloneSupport.h"
#include "pivla/RunnerWiring.h"
#include "pivla/WiredParts.h"
#include "pivla/WindowAgentHost.h"
#include "pivla/agent/AgentCursor.h"
#include "pivla/agent/AgentWindow.h"
#include "pivla/agent/GuestAgentBridge.h"
#include "pivla/agent/GuestExecHost.h"
#include "pivla/agent/UpdateGuard.h"
#include "pivla/integration/RunnerLinks.h"
#include "pivla/control/GuestPause.h"
#include "pivla/control/HostPower.h"
#include "pivla/control/SuspendResume.h"
#include "pivla/seamless/SeamlessHooks.h"
#include "pivla/session/RunnerSession.h"
#include "pivla/window/DisplaySettings.h"
#include "pivla/window/GameControl.h"
#include "pivla/window/GuestCursor.h"
#include "pivla/window/GuestStatusBar.h"
#include "pivla/window/GuestWindowControl.h"
#include "pivla/window/GuestWindowController.h"
#include "pivla/window/PreviewWriters.h"
#include "pivla/window/VMOverlayCoordinator.h"
#include "pivla/window/WindowPolicies.h"
#include "platform/ui/Application.h"
#include "vmm/agent/AgentHostSession.h"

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

// The agent through the run's bridge, which the boot thread starts after the window is made:
// until then there is no agent to answer.
class SessionWindowAgent final : public WindowAgent {
 public:
  explicit SessionWindowAgent(AgentBridgeSlot& agent) : agent_(agent) {}
  std::optional<int> version() const override {
    auto bridge = agent_.get();
    if (!bridge) return std::nullopt;
    auto v = bridge->session()->guestVersion();
    if (!v) return std::nullopt;
    return static_cast<int>(*v);
  }
  // The guest's display follows the window: requests go through the agent bridge, and the
  // bridge asks the window what the guest should come up at.
  bool requestDisplay(int width, int height, std::optional<int> dpi) override {
    auto bridge = agent_.get();
    std::optional<int64_t> d;
    if (dpi) d = *dpi;
    return bridge && bridge->requestDisplay(width, height, d);
  }
  bool sendGuestExec(const davoz::GuestExecRequest& request) override {
    auto bridge = agent_.get();
    if (!bridge || !bridge->session() || !bridge->session()->isReady()) return false;
    return bridge->session()->send(
        davoz::AgentMessage{davoz::AgentMessage::GuestExec{davoz::GuestExecMessage{request}}});
  }
  std::optional<std::string> guestIP() const override {
    auto bridge = agent_.get();
    if (!bridge) return std::nullopt;
    return bridge->guestIP();
  }

 private:
  AgentBridgeSlot& agent_;
};

// The menu's suspend goes to this VM's own suspend folder, as the control centre's does.
class SessionWindowSuspend final : public WindowSuspend {
 public:
  SessionWindowSuspend(SuspendService& suspend, const GuestPause& pause) : suspend_(suspend), pause_(pause) {}
  bool resumedFromImage() const override { return suspend_.resumedFromImage(); }
  std::optional<davoz::SuspendDisplayState> resumedDisplayState() const override {
    return suspend_.resumedDisplayState();
  }
  // A guest on its way down is not suspended: the image would hold a shutdown half done.
  bool available() const override {
    return suspend_.defaultSuspendPath().has_value() && !pause_.isShuttingDown() && suspend_.machine() &&
           !suspend_.inProgress();
  }
  bool suspend(std::function<void(const std::string&)> reply) override {
    const auto path = suspend_.defaultSuspendPath();
    if (!path) return false;
    suspend_.requestSuspend(*path, std::move(reply));
    return true;
  }

 private:
  SuspendService& suspend_;
  const GuestPause& pause_;
};

class SessionUpdateGuard final : public UpdateGuardLink {
 public:
  // `bundlePath`: the VM's bundle, whose folder is its library; none: nothing to ask.
  SessionUpdateGuard(std::shared_ptr<UpdateGuard> guard, const std::optional<std::string>& bundlePath)
      : guard_(std::move(guard)) {
    if (bundlePath) {
      clones_ = kelto::CloneSupport::make();
      library_ = base::paths::parent(*bundlePath);
    }
  }
  void requestSnapshot() override { guard_->requestManual(); }
  std::optional<std::string> backupUnavailable() const override {
    if (!library_ || clones_->supported(*library_)) return std::nullopt;
    return std::string(kelto::CloneSupport::unsupportedText);
  }

 private:
  std::shared_ptr<UpdateGuard> guard_;
  std::shared_ptr<kelto::CloneSupport> clones_;
  std::optional<std::string> library_;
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

// Keeps the auto-pause controller alive for as long as the coordinator keeps its policies.
class AutoPausePolicyHolder : public VMOverlayPolicy {
 public:
  explicit AutoPausePolicyHolder(std::unique_ptr<AutoPauseController> c) : controller(std::move(c)) {}
  std::unique_ptr<AutoPauseController> controller;
};

// The VM window, held weakly: a released window is out of sight.
class WindowSight : public AutoPauseController::Window {
 public:
  explicit WindowSight(const std::shared_ptr<ui::NSWindow>& window) : identity_(window.get()), window_(window) {}
  const void* identity() const override { return identity_; }
  bool exists() const override { return !window_.expired(); }
  bool miniaturized() const override {
    auto w = window_.lock();
    return w && w->isMiniaturized();
  }
  // Not the occlusion state: that also goes off while other windows cover this one, and a VM
  // the user keeps behind a browser is still in use.
  bool visible() const override {
    auto w = window_.lock();
    return w && w->isVisible();
  }

 private:
  const void* identity_;
  std::weak_ptr<ui::NSWindow> window_;
};

// Seamless mode as the auto-pause sees it: running, or its automatic start pending.
struct SeamlessRoles {
  std::shared_ptr<SeamlessWindowMode> mode;
  std::shared_ptr<SeamlessStartState> start;
  bool active() const { return (mode && mode->active()) || (start && start->pending()); }
};

// The application, seamless mode, game mode and the host's screen lock, all owned by the run,
// which outlives the window.
class RunnerSurroundings : public AutoPauseController::Surroundings {
 public:
  RunnerSurroundings(const HostPower& power, SeamlessRoles seamless, const ControlTargets& targets)
      : power_(power), seamless_(std::move(seamless)), targets_(targets) {}
  bool applicationHidden() const override { return ui::NSApplication::shared().isHidden(); }
  bool seamlessActive() const override { return seamless_.active(); }
  bool screenLocked() const override { return power_.screenLocked(); }
  bool gameModeActive() const override { return targets_.game && targets_.game->active(); }

 private:
  const HostPower& power_;
  SeamlessRoles seamless_;
  const ControlTargets& targets_;
};

// Auto-pause for the window, over the run's pause, host power, seamless and game modes.
class RunnerAutoPause final : public VMAutoPause {
 public:
  RunnerAutoPause(GuestPause& pause, const HostPower& power, SeamlessRoles seamless, const ControlTargets& targets)
      : pause_(pause), power_(power), seamless_(std::move(seamless)), targets_(targets) {}
  std::shared_ptr<VMOverlayPolicy> makeAutoPause(VMOverlayCoordinator&, GuestWindowController& controller,
                                                 std::function<void()> showAutoPause) override {
    auto c = AutoPauseController::make(controller.settings().autoPause, autoPauseWindowSight(controller.win),
                                       std::make_unique<RunnerSurroundings>(power_, seamless_, targets_), pause_);
    if (!c) return nullptr;
    c->onAutoResumed = std::move(showAutoPause);
    c->evaluate();
    return std::make_shared<AutoPausePolicyHolder>(std::move(c));
  }

 private:
  GuestPause& pause_;
  const HostPower& power_;
  SeamlessRoles seamless_;
  const ControlTargets& targets_;
};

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

}  // namespace

std::unique_ptr<AutoPauseController::Window> autoPauseWindowSight(const std::shared_ptr<ui::NSWindow>& window) {
  return std::make_unique<WindowSight>(window);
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
    installIntegration(session, session.config().integration);
    installGameMode(session, session.config().gameMode, session.config().integration);
  }
  if (run.seamless) {
    installTools(session, *roles);
    installSeamless(session, *run.seamless, *roles);
  }
  // The auto-pause reads seamless mode, so it comes after it.
  roles->overlay.autoPause =
      std::make_shared<RunnerAutoPause>(session.pause(), session.hostPower(),
                                        SeamlessRoles{roles->seamless, roles->seamlessStart}, *session.controlTargets());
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

}  // namespace pivla
