#pragma once
// The guest agent as the VM window reaches it, through the run's agent bridge, which the boot
// thread starts after the window is made: until then there is no agent to answer.
//
// Main thread.
#include "pivla/window/WindowAgent.h"

namespace pivla {

class AgentBridgeSlot;

class SessionWindowAgent final : public WindowAgent {
 public:
  // `agent`: the session's bridge slot, which outlives the window.
  explicit SessionWindowAgent(AgentBridgeSlot& agent) : agent_(agent) {}

  std::optional<int> version() const override;
  // The guest's display follows the window: requests go through the agent bridge, and the
  // bridge asks the window what the guest should come up at.
  bool requestDisplay(int width, int height, std::optional<int> dpi) override;
  bool sendGuestExec(const davoz::GuestExecRequest& request) override;
  std::optional<std::string> guestIP() const override;

 private:
  AgentBridgeSlot& agent_;
};

}  // namespace pivla
