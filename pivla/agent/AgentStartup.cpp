#include "pivla/agent/AgentStartup.h"

#include "base/PathRules.h"
#include "pivla/agent/GuestAgentBridge.h"
#include "pivla/agent/GuestExecHost.h"
#include "pivla/agent/HostClipboard.h"
#include "pivla/agent/LatestFrame.h"
#include "pivla/RunnerState.h"

namespace pivla {

void startGuestAgent(const std::map<std::string, std::string>& env, std::shared_ptr<HostPasteboard> pasteboard) {
  // Without a window nothing consumes the GPU's frames: keep the latest for screenshots.
  const auto board = runningBoard();
  if (auto gpu = board->gpu(); gpu && !gpu->onFrame()) {
    auto latest = std::make_shared<LatestFrame>();
    gpu->setOnFrame([latest](std::span<const uint8_t> pixels, int width, int height) {
      latest->feed(pixels, width, height);
    });
    GuestExecHost::shared()->setFrameSource([latest] { return latest->image(); });
  }
  startGuestAgent(env, std::move(pasteboard), board->agentPort());
}

void startGuestAgent(const std::map<std::string, std::string>& env, std::shared_ptr<HostPasteboard> pasteboard,
                     std::shared_ptr<davoz::AgentPort> port) {
  if (!port) return;
  GuestAgentBridge::Options options;
  options.env = env;
  options.homeDir = base::paths::homeFolder();
  options.pasteboard = std::move(pasteboard);
  GuestAgentBridge::start(std::move(port), std::move(options));
}

}  // namespace pivla
