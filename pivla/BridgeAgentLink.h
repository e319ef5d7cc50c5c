#pragma once
// The agent link over the run's guest agent bridge, and the step that hands the control pipe's
// agent side to the session once the bridge is up.
#include <memory>

#include "pivla/control/AgentControl.h"

namespace pivla {

class GuestAgentBridge;
class RunnerSession;

// Holds the bridge weakly: a bridge that is gone answers as an agent that is not ready.
class BridgeAgentLink final : public AgentControl {
 public:
  explicit BridgeAgentLink(std::weak_ptr<GuestAgentBridge> bridge) : bridge_(std::move(bridge)) {}

  bool ready() const override;
  std::optional<int> guestVersion() const override;
  bool launch(const std::string& file) override;
  bool requestDisplay(int width, int height, std::optional<int> dpi) override;
  uint64_t receivedCount() const override;
  void ping(int64_t sequence) override;
  bool resumeAfterSuspend(int guestVersion) override;
  void syncClock() override;

 private:
  std::weak_ptr<GuestAgentBridge> bridge_;
};

// After the agent bridge started (or found no agent port) and before the control pipe opens:
// the session gets its guest services (exec and screenshots answer "no agent" or "no frame"
// themselves, so they are there either way) and, with a bridge, its agent link. Without a
// bridge the session keeps no agent link, which the callers take as "no agent".
void installAgentControl(RunnerSession& session);

}  // namespace pivla
