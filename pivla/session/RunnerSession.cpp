#include "pivla/session/RunnerSession.h"

#include <unistd.h>

#include "pivla/ExitPath.h"
#include "pivla/RunnerState.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "vmm/agent/AgentHostSession.h"

namespace pivla {

namespace {

// The agent session of the run's bridge, once the boot thread started it.
std::shared_ptr<davoz::AgentHostSession> bridgeSession() {
  auto bridge = GuestAgentBridge::shared();
  return bridge ? bridge->session() : nullptr;
}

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
      exec_(GuestExecHost::create(bridgeSession)),
      updateGuard_(UpdateGuard::create(notify::DistributedNotificationCenter::defaultCenter(), bridgeSession, ::getpid(),
                                       ::geteuid())),
      pause_(pauseEnvironment()),
      suspend_(suspendEnvironment(mode_, args_, config_, hooks_)),
      hostPower_(hostPowerEnvironment(pause_)) {}

}  // namespace pivla
