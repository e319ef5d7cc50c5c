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

}  // namespace

AutoPauseController::Sight autoPauseWindowSight(const std::shared_ptr<ui::NSWindow>& window) {
  std::weak_ptr<ui::NSWindow> win = window;
  AutoPauseController::Sight sight;
  sight.window = window.get();
  sight.windowExists = [win] { return !win.expired(); };
  sight.miniaturized = [win] {
    auto w = win.lock();
    return w && w->isMiniaturized();
  };
  // Not the occlusion state: that also goes off while other windows cover this one, and a VM
  // the user keeps behind a browser is still in use.
  sight.windowVisible = [win] {
    auto w = win.lock();
    return w && w->isVisible();
  };
  return sight;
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
    AutoPauseController::Sight sight = autoPauseWindowSight(controller.win);
    sight.applicationHidden = [] { return ui::NSApplication::shared().isHidden(); };
    sight.seamlessActive = [hooks = windowHooks] {
      return (hooks->coherenceActive && hooks->coherenceActive()) ||
             (hooks->seamlessStartPending && hooks->seamlessStartPending());
    };
    sight.gameModeActive = [targets] { return targets->game && targets->game->active(); };
    sight.screenLocked = [power] { return power->screenLocked(); };
    auto c = AutoPauseController::make(controller.settings().autoPause, std::move(sight), *pause);
    if (!c) return nullptr;
    c->onAutoResumed = std::move(showAutoPause);
    c->evaluate();
    return std::make_shared<AutoPausePolicyHolder>(std::move(c));
  };
}

}  // namespace pivla
