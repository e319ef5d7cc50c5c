#include "pivla/UEFIWindow.h"

#include <cstdio>
#include <cstdlib>

#include "pivla/ProcessExit.h"
#include "pivla/UEFIBoot.h"
#include "pivla/WindowRoles.h"
#include "pivla/WiredParts.h"
#include "pivla/agent/GuestAgentBridge.h"
#include "pivla/control/NativeDisplay.h"
#include "pivla/control/GuestPause.h"
#include "pivla/control/HostPower.h"
#include "pivla/window/DisplaySettings.h"
#include "pivla/window/GuestCursor.h"
#include "pivla/window/GuestWindowController.h"
#include "pivla/window/PreviewWriters.h"
#include "pivla/window/WindowControl.h"
#include "pivla/window/WindowMode.h"
#include "pivla/seamless/CoherenceController.h"
#include "pivla/session/RunnerSession.h"
#include "pivla/seamless/start/CoherenceAutoStart.h"
#include "pivla/seamless/start/CoherenceIntroController.h"
#include "pivla/window/UIDemo.h"
#include "vmm/input/GameMode.h"
#include "platform/runloop/DispatchQueue.h"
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
  attachToWindow(session, WindowRun::uefi(session.config().window), controller);
}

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
  const GuestWindowHooks& roles = buildWindowRoles(session, WindowRun::demo(request.window));
  auto demo = UIDemo::start(mode, request.window, std::make_shared<DemoPauseScenes>(session.pause()),
                            std::make_shared<DemoSeamlessScenes>(session), std::make_shared<DemoRunExit>(session.state()),
                            &session.displaySettings(), &roles, session.state().previewWriters(), &session.perf());
  attachToWindow(session, WindowRun::demo(request.window), demo->controller);
  return demo;
}

void runUIDemo(RunnerSession& session, const UIDemoRequest& request) {
  // Kept by this frame, which the application loop never leaves: the loop ends the process.
  const auto demo = startUIDemo(session, request);
  UIDemo::runApplication(session.state());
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
  const GuestWindowHooks& roles = buildWindowRoles(session, WindowRun::uefi(config.window));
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
  info.cursor = wiredParts(session).cursor;
  info.pointerLayout = session.pointerLayout();
  info.perf = &session.perf();
  info.hooks = &roles;
  window.run([&session, boot] { bootUEFIGuest(session, session.args(), boot); }, std::move(info));
}

}  // namespace pivla
