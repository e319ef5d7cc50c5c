#pragma once
// Whether the guest's agent is connected and ready. The run's agent bridge slot answers it; parts
// that only wait for the agent take this instead of the bridge.
//
// Any thread.
namespace pivla {

class AgentReadiness {
 public:
  virtual ~AgentReadiness() = default;
  virtual bool ready() const = 0;
};

}  // namespace pivla
