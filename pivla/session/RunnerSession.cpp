#include "pivla/session/RunnerSession.h"

#include <unistd.h>

#include <cstdlib>

#include "core/library/SuspendState.h"
#include "core/runner-control/RunnerPauseState.h"
#include "pivla/ProcessExit.h"
#include "pivla/RunnerState.h"
#include "pivla/control/NativeDisplay.h"
#include "pivla/integration/IntegrationHooks.h"
#include "pivla/window/WindowControl.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "vmm/agent/AgentHostSession.h"

namespace pivla {

namespace {

GuestPause::Environment pauseEnvironment(RunnerState& run, const RunnerConfig& config) {
  // Tools reach a runner through its pipe, so they find its state beside it.
  std::string stateFile = config.controlPipe.empty() ? "" : kelto::RunnerPauseState::path(config.controlPipe);
  return {[&run] { return run.machine(); }, &notify::DistributedNotificationCenter::defaultCenter(), ::getpid(),
          std::move(stateFile)};
}

SuspendService::Environment suspendEnvironment(const std::string& mode, const std::vector<std::string>& args,
                                               const RunnerConfig& config, const ControlTargets& parts,
                                               RunnerState& run) {
  SuspendService::Environment env;
  env.linuxMode = mode == "linux";
  env.arguments = args;
  env.settings = config.suspend;
  env.center = &notify::DistributedNotificationCenter::defaultCenter();
  env.pid = ::getpid();
  env.finished = [&run] { finishAndExit(run, 0); };
  env.parts = &parts;
  if (!config.controlPipe.empty()) env.replyPipe = kelto::SuspendState::replyPipe(config.controlPipe);
  return env;
}

// The pipe's screenshots take what the run's front shows; the entry sets the front after the
// session is made, and a front without a window has nothing to show.
class FrontFrames final : public GuestExecHost::FrameSource {
 public:
  explicit FrontFrames(const std::unique_ptr<RunnerFront>& front) : front_(front) {}
  std::optional<std::shared_ptr<const graphics::CGImage>> latestFrame() override {
    return front_ ? front_->latestFrame() : std::nullopt;
  }

 private:
  const std::unique_ptr<RunnerFront>& front_;
};

// The update guard's outcomes among the guest's notifications, once the front has made the run's
// guest integration (a run without one shows none).
class IntegrationToasts final : public GuestToastPoster {
 public:
  explicit IntegrationToasts(const std::shared_ptr<IntegrationHooks>& integration) : integration_(integration) {}
  void postToast(const davoz::GuestToast& toast) override {
    if (integration_) integration_->postToast(toast);
  }

 private:
  const std::shared_ptr<IntegrationHooks>& integration_;
};

// The display settings' changes reach the guest through the run's agent bridge, once the boot
// thread has started it.
class BridgeGuestEffects final : public GuestEffects {
 public:
  explicit BridgeGuestEffects(const AgentBridgeSlot& agent) : agent_(agent) {}
  void sendGuestEffects() override {
    if (auto bridge = agent_.get()) bridge->sendGuestEffects();
  }

 private:
  const AgentBridgeSlot& agent_;
};

HostPower::Environment hostPowerEnvironment(GuestPause& pause) {
  HostPower::Environment env;
  env.pause = &pause;
  env.center = &notify::DistributedNotificationCenter::defaultCenter();
  env.pid = ::getpid();
  return env;
}

}  // namespace

RunnerSession::RunnerSession(std::string mode, std::vector<std::string> args, RunnerConfig config)
    : mode_(std::move(mode)),
      args_(std::move(args)),
      config_(std::move(config)),
      perf_(config_.monitor.perf),
      pointerLayout_(std::make_shared<davoz::PointerLayoutStore>(config_.monitor.pointerMap)),
      // The front, the integration and the agent bridge come later than these parts (the entry
      // and the front make them, the boot thread starts the bridge): the roles below look them
      // up at each use, through members that are there from the start.
      exec_(GuestExecHost::create([this] { return bridgeSession(); }, std::make_shared<FrontFrames>(front_))),
      updateGuard_(UpdateGuard::create(notify::DistributedNotificationCenter::defaultCenter(),
                                       [this] { return bridgeSession(); }, ::getpid(), ::geteuid(),
                                       std::make_shared<IntegrationToasts>(integration_))),
      pause_(pauseEnvironment(state_, config_)),
      suspend_(suspendEnvironment(mode_, args_, config_, targets_, state_)),
      hostPower_(hostPowerEnvironment(pause_)),
      displaySettings_({}, std::make_shared<BridgeGuestEffects>(agentBridge_)) {
  targets_.pause = &pause_;
  targets_.suspend = &suspend_;
  targets_.run = &state_;
  targets_.pointerLayout = pointerLayout_.get();
}

namespace {

template <class Part>
void setPart(std::vector<std::shared_ptr<void>>& kept, Part*& slot, std::shared_ptr<Part> part) {
  slot = part.get();
  if (part) kept.push_back(std::move(part));
}

}  // namespace

void RunnerSession::setAgentControl(std::shared_ptr<AgentControl> part) { setPart(parts_, targets_.agent, std::move(part)); }
void RunnerSession::setGuestServices(std::shared_ptr<GuestServices> part) {
  setPart(parts_, targets_.guest, std::move(part));
}
void RunnerSession::setWindowControl(std::shared_ptr<WindowControl> part) {
  setPart(parts_, targets_.window, std::move(part));
}
void RunnerSession::setSeamlessControl(std::shared_ptr<SeamlessControl> part) {
  setPart(parts_, targets_.seamless, std::move(part));
}
void RunnerSession::setGameControl(std::shared_ptr<GameControl> part) { setPart(parts_, targets_.game, std::move(part)); }
void RunnerSession::setIntegrationControl(std::shared_ptr<IntegrationControl> part) {
  setPart(parts_, targets_.integration, std::move(part));
}
void RunnerSession::setToolsControl(std::shared_ptr<ToolsControl> part) {
  setPart(parts_, targets_.tools, std::move(part));
}
void RunnerSession::setAgentWindow(std::shared_ptr<AgentWindow> part) {
  setPart(parts_, agentHosts_.window, std::move(part));
}
void RunnerSession::setAgentCursor(std::shared_ptr<AgentCursor> part) {
  setPart(parts_, agentHosts_.cursor, std::move(part));
}
void RunnerSession::setAgentIntegrations(std::shared_ptr<AgentIntegrations> part) {
  setPart(parts_, agentHosts_.integrations, std::move(part));
}
void RunnerSession::setAgentNetwork(std::shared_ptr<AgentNetwork> part) {
  setPart(parts_, agentHosts_.network, std::move(part));
}

void RunnerSession::run() {
  if (mode_ == "uefi") {
    const WindowControl* window = windowControl();
    applyNativeDisplaySize(config_.board.gpu, window ? window->hostMainScreenPixelSize() : std::nullopt);
    installSIGTERMHandler(state_, pause_);
  }
  // The Linux mode takes SIGTERM on a thread of its own.
  front_->run();
  std::abort();  // a front's run ends the process
}

std::shared_ptr<davoz::AgentHostSession> RunnerSession::bridgeSession() const {
  auto bridge = agentBridge_.get();
  return bridge ? bridge->session() : nullptr;
}

}  // namespace pivla
