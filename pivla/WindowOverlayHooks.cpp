#include "pivla/WindowOverlayHooks.h"

#include "pivla/agent/GuestAgentBridge.h"
#include "pivla/control/AutoPauseController.h"
#include "pivla/control/GuestPause.h"
#include "pivla/control/HostPower.h"
#include "pivla/window/GameControl.h"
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

// Auto-pause for the window, over the run's pause, host power, seamless and game modes.
class RunnerAutoPause final : public VMAutoPause {
 public:
  RunnerAutoPause(GuestPause& pause, const HostPower& power, const GuestWindowHooks& windowHooks,
                  const ControlTargets& targets)
      : pause_(pause), power_(power), windowHooks_(windowHooks), targets_(targets) {}
  std::shared_ptr<VMOverlayPolicy> makeAutoPause(VMOverlayCoordinator&, GuestWindowController& controller,
                                                 std::function<void()> showAutoPause) override {
    auto c = AutoPauseController::make(controller.settings().autoPause, autoPauseWindowSight(controller.win),
                                       std::make_unique<RunnerSurroundings>(power_, windowHooks_, targets_), pause_);
    if (!c) return nullptr;
    c->onAutoResumed = std::move(showAutoPause);
    c->evaluate();
    return std::make_shared<AutoPausePolicyHolder>(std::move(c));
  }

 private:
  GuestPause& pause_;
  const HostPower& power_;
  const GuestWindowHooks& windowHooks_;
  const ControlTargets& targets_;
};

}  // namespace

std::unique_ptr<AutoPauseController::Window> autoPauseWindowSight(const std::shared_ptr<ui::NSWindow>& window) {
  return std::make_unique<WindowSight>(window);
}

void installOverlayHooks(RunnerSession& session) {
  auto& roles = session.windowHooks().overlay;
  roles.agent = std::make_shared<BridgeOverlayAgent>(session.agentBridge());
  roles.autoPause = std::make_shared<RunnerAutoPause>(session.pause(), session.hostPower(), session.windowHooks(),
                                                      *session.controlTargets());
}

}  // namespace pivla
