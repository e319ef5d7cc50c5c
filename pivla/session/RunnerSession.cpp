#include "pivla/session/RunnerSession.h"

#include <unistd.h>

#include "pivla/ExitPath.h"
#include "pivla/RunnerState.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "vmm/agent/AgentHostSession.h"

namespace pivla {

namespace {

GuestPause::Environment pauseEnvironment() {
  return {runningMachine, &notify::DistributedNotificationCenter::defaultCenter(), ::getpid()};
}

SuspendService::Environment suspendEnvironment(const std::string& mode, const std::vector<std::string>& args,
                                               const RunnerConfig& config, const ControlHooks& hooks) {
  SuspendService::Environment env;
  env.linuxMode = mode == "linux";
  env.arguments = args;
  env.env = config.environment;
  env.center = &notify::DistributedNotificationCenter::defaultCenter();
  env.pid = ::getpid();
  env.finished = [] { finishAndExit(0); };
  env.hooks = &hooks;
  return env;
}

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
      exec_(GuestExecHost::create([this] { return bridgeSession(); })),
      updateGuard_(UpdateGuard::create(notify::DistributedNotificationCenter::defaultCenter(),
                                       [this] { return bridgeSession(); }, ::getpid(), ::geteuid())),
      pause_(pauseEnvironment()),
      suspend_(suspendEnvironment(mode_, args_, config_, hooks_)),
      hostPower_(hostPowerEnvironment(pause_)) {}

std::shared_ptr<davoz::AgentHostSession> RunnerSession::bridgeSession() const {
  auto bridge = agentBridge_.get();
  return bridge ? bridge->session() : nullptr;
}

}  // namespace pivla
