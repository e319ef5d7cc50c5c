#include "pivla/agent/AgentStartup.h"

#include "pivla/agent/GuestAgentBridge.h"
#include "pivla/agent/GuestExecHost.h"
#include "pivla/agent/HostClipboard.h"
#include "pivla/RunnerState.h"

namespace pivla {

GuestAgentBridge::Options agentBridgeOptions(const AgentSettings& settings, GuestAgentBridge::Options parts) {
  GuestAgentBridge::Options options = std::move(parts);
  options.settings = settings;
  if (settings.window) options.pasteboard = generalPasteboard();
  return options;
}

void startGuestAgent(RunnerState& run, AgentBridgeSlot& slot, const AgentSettings& settings,
                     const GuestAgentBridge::Options& parts) {
  // Without a window there is no picture to take: a screenshot answers that there is no VM
  // window, as the command-line tool's headless start says it will.
  const auto board = run.board();
  if (auto port = board->agentPort()) GuestAgentBridge::start(slot, std::move(port), agentBridgeOptions(settings, parts));
}

void startGuestAgent(AgentBridgeSlot& slot, const AgentSettings& settings,
                     const GuestAgentBridge::Options& parts, std::shared_ptr<HostPasteboard> pasteboard,
                     std::shared_ptr<davoz::AgentPort> port) {
  if (!port) return;
  GuestAgentBridge::Options options = agentBridgeOptions(settings, parts);
  options.pasteboard = std::move(pasteboard);
  GuestAgentBridge::start(slot, std::move(port), std::move(options));
}

}  // namespace pivla
