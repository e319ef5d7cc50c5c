#include "pivla/agent/AgentStartup.h"

#include "pivla/agent/GuestAgentBridge.h"
#include "pivla/agent/GuestExecHost.h"
#include "pivla/agent/HostClipboard.h"
#include "pivla/agent/LatestFrame.h"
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
  // Without a window the board GPU's frames go to the run's sink and the latest one is kept
  // for the pipe's screenshots; with one, the window connects what it shows and answers them.
  const auto board = run.board();
  if (auto gpu = board->gpu(); gpu && !gpu->frameSink() && !settings.window) {
    auto frames = run.frames();
    auto latest = std::make_shared<LatestFrame>();
    frames->addPresenter([latest](const std::shared_ptr<const LatestFrame::Frame>& f) { latest->present(f); });
    gpu->setFrameSink(frames);
    if (parts.exec) parts.exec->setFrameSource([latest] { return latest->image(); });
  }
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
