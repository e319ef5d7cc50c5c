#pragma once
// The run's agent bridge, once the boot thread has started it: the runner session owns the one
// slot and hands it to the parts that talk to the guest's agent, which find it empty until then
// (an absent bridge reads as an agent that is not ready).
//
// Any thread: the slot guards its pointer; the bridge guards its own state.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "pivla/agent/AgentReadiness.h"

namespace pivla {

class GuestAgentBridge;

class AgentBridgeSlot : public AgentReadiness {
 public:
  AgentBridgeSlot() = default;
  AgentBridgeSlot(const AgentBridgeSlot&) = delete;
  AgentBridgeSlot& operator=(const AgentBridgeSlot&) = delete;

  std::shared_ptr<GuestAgentBridge> get() const;
  // A bridge is there and its session has seen the agent's hello.
  bool ready() const override;
  // The agent's protocol version while ready.
  std::optional<int64_t> guestVersion() const;

  // Keeps what `make` returns unless a bridge is there already; returns the kept one.
  std::shared_ptr<GuestAgentBridge> fill(const std::function<std::shared_ptr<GuestAgentBridge>()>& make);

 private:
  mutable std::mutex lock_;
  std::shared_ptr<GuestAgentBridge> bridge_;
};

}  // namespace pivla
