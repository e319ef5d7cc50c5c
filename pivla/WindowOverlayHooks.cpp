#include "pivla/WindowOverlayHooks.h"

#include "pivla/agent/GuestAgentBridge.h"
#include "pivla/control/AutoPauseController.h"
#include "pivla/control/GuestPause.h"
#include "pivla/control/HostPower.h"
#include "pivla/control/GameControl.h"
#include "pivla/session/RunnerSession.h"
#include "pivla/seamless/start/CoherenceAutoStart.h"
#include "base/Environment.h"
#include "pivla/window/GuestWindow.h"
#include "pivla/window/GuestWindowController.h"
#include "pivla/window/VMOverlayCoordinator.h"
#include "platform/ui/Application.h"
#include "vmm/agent/AgentHostSession.h"

namespace pivla {

namespace {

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

// The application, seamless mode (running, or its automatic start pending), game mode and the
// host's screen lock, all owned by the run, which outlives the window.
class RunnerSurroundings : public AutoPauseController::Surroundings {
 public:
  RunnerSurroundings(const HostPower& power, const GuestWindowHooks& windowHooks, const ControlTargets& targets)
      : power_(power), windowHooks_(windowHooks), targets_(targets) {}
  bool applicationHidden() const override { return ui::NSApplication::shared().isHidden(); }
  bool seamlessActive() const override {
    return windowHooks_.coherenceActive() || windowHooks_.seamlessStartPending();
  }
  bool screenLocked() const override { return power_.screenLocked(); }
  bool gameModeActive() const override { return targets_.game && targets_.game->active(); }

 private:
  const HostPower& power_;
  const GuestWindowHooks& windowHooks_;
  const ControlTargets& targets_;
};

}  // namespace

std::unique_ptr<AutoPauseController::Window> autoPauseWindowSight(const std::shared_ptr<ui::NSWindow>& window) {
  return std::make_unique<WindowSight>(window);
}

void installOverlayHooks(RunnerSession& session) {
  auto& h = session.windowHooks().overlay;
  GuestPause* pause = &session.pause();
  h.paused = [pause] { return pause->isPaused(); };
  h.pausedAutomatically = [pause] { return pause->reason() == GuestPause::Reason::auto_; };
  h.shuttingDown = [pause] { return pause->isShuttingDown(); };
  h.resume = [pause] { pause->setPaused(false, GuestPause::Reason::user); };
  h.enableDemoMode = [pause] { pause->setDemoMode(true); };
  h.installPauseIPC = [pause] { pause->installIPC(); };
  AgentBridgeSlot* agent = &session.agentBridge();
  h.agentReady = [agent] { return agent->ready(); };
  h.scheduleTimeSync = [agent] {
    if (auto bridge = agent->get()) bridge->scheduleTimeSync();
  };

  session.windowHooks().overlayFactories.autoPause =
      [pause, power = &session.hostPower(), windowHooks = &session.windowHooks(), targets = session.controlTargets()](
          VMOverlayCoordinator&, GuestWindowController& controller,
          std::function<void()> showAutoPause) -> std::shared_ptr<VMOverlayPolicy> {
    auto c = AutoPauseController::make(controller.settings().autoPause, autoPauseWindowSight(controller.win),
                                       std::make_unique<RunnerSurroundings>(*power, *windowHooks, *targets), *pause);
    if (!c) return nullptr;
    c->onAutoResumed = std::move(showAutoPause);
    c->evaluate();
    return std::make_shared<AutoPausePolicyHolder>(std::move(c));
  };
}

}  // namespace pivla
