#include "pivla/UEFIWindow.h"

#include <cstdio>
#include <cstdlib>

#include "base/PathRules.h"
#include "core/library/CloneSupport.h"
#include "pivla/ProcessExit.h"
#include "pivla/RunnerWiring.h"
#include "pivla/WindowAgentHost.h"
#include "pivla/UEFIBoot.h"
#include "pivla/WindowOverlayHooks.h"
#include "pivla/agent/AgentCursor.h"
#include "pivla/agent/AgentWindow.h"
#include "pivla/agent/GuestAgentBridge.h"
#include "pivla/agent/GuestExecHost.h"
#include "pivla/agent/UpdateGuard.h"
#include "pivla/control/NativeDisplay.h"
#include "pivla/control/GuestPause.h"
#include "pivla/control/HostPower.h"
#include "pivla/control/SuspendResume.h"
#include "pivla/window/DisplaySettings.h"
#include "pivla/window/GuestCursor.h"
#include "pivla/window/GuestStatusBar.h"
#include "pivla/window/GuestWindowControl.h"
#include "pivla/window/WindowPolicies.h"
#include "pivla/window/GuestWindowController.h"
#include "pivla/window/PreviewWriters.h"
#include "pivla/window/WindowMode.h"
#include "pivla/seamless/SeamlessHooks.h"
#include "pivla/session/RunnerSession.h"
#include "pivla/seamless/start/CoherenceAutoStart.h"
#include "pivla/seamless/start/CoherenceIntroController.h"
#include "pivla/window/UIDemo.h"
#include "vmm/input/GameMode.h"
#include "platform/runloop/DispatchQueue.h"
#include "vmm/agent/AgentHostSession.h"
#include "vmm/runner/BootSplash.h"

namespace pivla {

namespace {

// Main queue: the VM window and its controller exist.
void attachWindowParts(RunnerSession& session) {
  auto controller = DisplaySettings::guestWindowController();
  if (!controller) {
    // Not assembled yet: try again on the next turn of the loop.
    runloop::DispatchQueue::main()->async([&session] { attachWindowParts(session); });
    return;
  }
  attachIntegration(session, controller);
  attachTools(session, controller);
  attachGameMode(session, controller);
}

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

// The pause menu item and the window's overlays act on the session's guest pause.
void installPauseHooks(GuestWindowHooks& hooks, GuestPause& pause) { hooks.pause = &pause; }

class SessionBoard final : public RunningBoard {
 public:
  explicit SessionBoard(RunnerState& run) : run_(run) {}
  std::shared_ptr<const davoz::UEFIBoard> board() const override { return run_.board(); }

 private:
  RunnerState& run_;
};

// The agent through the run's bridge, once the boot thread started it.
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

// A close of the demonstration's window ends the run as a window-less run's end does.
class DemoRunExit final : public RunExit {
 public:
  explicit DemoRunExit(RunnerState& run) : run_(run) {}
  void exit(int32_t status) override { run_.exit(status); }

 private:
  RunnerState& run_;
};

// The machine's run finishes its devices before the process ends.
class MachineRunExit final : public RunExit {
 public:
  explicit MachineRunExit(RunnerState& run) : run_(run) {}
  void exit(int32_t status) override { finishAndExit(run_, status); }

 private:
  RunnerState& run_;
};

// The battery saver's frame cap, as the host power observers keep it.
class HostPowerPacing final : public FramePacing {
 public:
  explicit HostPowerPacing(const HostPower& power) : power_(power) {}
  double frameInterval() const override { return power_.frameInterval(); }

 private:
  const HostPower& power_;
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

// The pipe's screenshots take what the window shows; until the window is made there is none to
// take a picture of.
class WindowFrames final : public GuestExecHost::FrameSource {
 public:
  std::optional<std::shared_ptr<const graphics::CGImage>> latestFrame() override {
    auto c = DisplaySettings::guestWindowController();
    if (!c) return std::nullopt;
    return c->screenshot();
  }
};

// The demonstration's pause scenes on the session's guest pause.
class DemoPauseScenes final : public UIDemo::PauseScenes {
 public:
  explicit DemoPauseScenes(GuestPause& pause) : pause_(pause) {}
  void pause(bool automatic) override {
    pause_.setPaused(true, automatic ? GuestPause::Reason::auto_ : GuestPause::Reason::user);
  }
  void shutdown() override { pause_.announceShuttingDown(); }

 private:
  GuestPause& pause_;
};

// The demonstration's seamless scenes on the parts the session's seamless wiring made.
class DemoSeamlessScenes final : public UIDemo::SeamlessScenes {
 public:
  explicit DemoSeamlessScenes(RunnerSession& session) : session_(session) {}
  void startIndicator(const std::string& status) override {
    if (auto start = seamlessAutoStart(session_)) start->showDemoIndicator(status);
  }
  void startBanner(UIDemo::SeamlessBanner banner) override {
    if (auto start = seamlessAutoStart(session_)) start->showBanner(banner);
  }
  void failure(davoz::CoherenceFailure failure) override {
    if (auto c = seamlessControllerOf(session_)) c->showFailureBanner(failure);
  }
  void intro(int64_t page) override {
    if (auto& intro = session_.seamlessIntro()) intro->showDemoIntro(page);
  }

 private:
  RunnerSession& session_;
};

}  // namespace

std::shared_ptr<UIDemo> startUIDemo(RunnerSession& session, const UIDemoRequest& request) {
  const std::string& mode = request.mode;
  session.displaySettings().configure(request.window.display);
  session.state().setPreviewWriters(
      std::make_shared<PreviewWriters>(request.window.preview, request.window.snapshot, &session.perf()));
  GuestPause& pause = session.pause();
  installPauseHooks(session.windowHooks(), pause);
  installOverlayHooks(session);
  WindowPolicies::install(session.windowHooks());
  installTools(session);
  installSeamless(session, request.window);
  auto demo = UIDemo::start(
      mode, request.window, std::make_shared<DemoPauseScenes>(pause), std::make_shared<DemoSeamlessScenes>(session),
      std::make_shared<DemoRunExit>(session.state()),
      &session.displaySettings(), &session.windowHooks(), session.state().previewWriters(), &session.perf());
  attachTools(session, demo->controller);
  attachSeamless(session, demo->controller, request.window);
  return demo;
}

void runUIDemo(RunnerSession& session, const UIDemoRequest& request) {
  // Kept by this frame, which the application loop never leaves: the loop ends the process.
  const auto demo = startUIDemo(session, request);
  UIDemo::runApplication(session.state());
}

void installGuestWindowHooks(RunnerSession& session) {
  const RunnerConfig& config = session.config();
  DisplaySettings& display = session.displaySettings();
  display.configure(config.window.display);
  session.state().setPreviewWriters(
      std::make_shared<PreviewWriters>(config.window.preview, config.window.snapshot, &session.perf()));
  GuestWindowHooks& hooks = session.windowHooks();
  hooks.board = std::make_shared<SessionBoard>(session.state());
  installPauseHooks(hooks, session.pause());
  installOverlayHooks(session);
  AgentBridgeSlot* agent = &session.agentBridge();
  hooks.agent = std::make_shared<SessionWindowAgent>(*agent);
  hooks.suspend = std::make_shared<SessionWindowSuspend>(session.suspend(), session.pause());
  hooks.updateGuard = std::make_shared<SessionUpdateGuard>(session.updateGuard(), config.window.bundlePath);
  // The network daemon's reply names the network the status bar shows.
  if (const auto& netd = session.network().netdSession) {
    const vmnetd::NetdReply& reply = netd->reply();
    NetdFacts facts;
    if (reply.mode) facts.mode = vmnetd::toString(*reply.mode);
    facts.start = reply.start;
    facts.subnet = reply.subnet;
    if (reply.mtu) facts.mtu = static_cast<int>(*reply.mtu);
    hooks.netd = facts;
  }
  session.setAgentWindow(makeWindowAgentHost(display));
  // The pipe's screenshots take what the window shows.
  session.guestExec()->setFrameSource(std::make_shared<WindowFrames>());
  // The guest's pointer as the host cursor: the bridge calls it on the main queue.
  GuestCursor& cursor = *session.cursor();
  session.setAgentCursor(std::make_shared<HostCursor>(cursor));
  display.sendGuestEffects = [agent] {
    if (auto bridge = agent->get()) bridge->sendGuestEffects();
  };
  session.setWindowControl(std::make_shared<GuestWindowControl>(config.window.hostDisplay, display, cursor));
  WindowPolicies::install(session.windowHooks());
}

RunnerConfig windowBootConfig(const RunnerConfig& config, const WindowControl* window) {
  RunnerConfig boot = config;
  boot.board.input.usbGameDevices = withGameDevices(config.gameMode);
  // The entry cannot ask the host screen: the window system comes with the window.
  applyNativeDisplaySize(boot.board.gpu, window ? window->hostMainScreenPixelSize() : std::nullopt);
  return boot;
}

void runUEFIWithWindow(RunnerSession& session, WindowMode& window) {
  const RunnerConfig& config = session.config();
  installGuestWindowHooks(session);
  // The entry installs the SIGTERM handling before it comes here.
  session.windowHooks().sigtermInstalled = true;
  // The parts above the core, before the boot thread starts the agent bridge and the pipe.
  installIntegration(session, config.integration);
  installGameMode(session, config.gameMode, config.integration);
  installTools(session);
  installSeamless(session, config.window);
  // The seamless start is made while the window is assembled, before it is first ordered.
  session.windowHooks().seamlessStartInstaller = std::make_shared<SessionSeamlessStartInstaller>(session);
  // Served first once the window's application loop runs, so after the window is assembled and
  // before any agent message reaches the main queue.
  runloop::DispatchQueue::main()->async([&session] { attachWindowParts(session); });
  RunnerConfig boot = windowBootConfig(config, session.windowControl());
  // A start from an installer onto a blank disk gets the splash too, but only until the guest's
  // first picture: the window is not black while the firmware starts, and the installer's first
  // screen is never covered.
  const auto& splash = config.window.splashShown;
  const bool splashAllowed = davoz::BootSplashPolicy::enabled(splash, [](const std::string&) { return true; });
  const bool fullSplash = davoz::BootSplashPolicy::enabled(splash, davoz::BootSplashPolicy::diskPartitioned);
  auto info = windowInfo(config.window, std::make_shared<MachineRunExit>(session.state()), splashAllowed);
  info.splashUntilFirstPicture = splashAllowed && !fullSplash;
  info.pacing = std::make_shared<HostPowerPacing>(session.hostPower());
  info.displaySettings = &session.displaySettings();
  info.previewWriters = session.state().previewWriters();
  info.vcpus = config.cpus;
  info.cursor = session.cursor();
  info.pointerLayout = session.pointerLayout();
  info.perf = &session.perf();
  info.hooks = &session.windowHooks();
  window.run([&session, boot] { bootUEFIGuest(session, session.args(), boot); }, std::move(info));
}

}  // namespace pivla
