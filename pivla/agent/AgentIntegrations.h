#pragma once
// The guest integrations as the agent bridge's start-up makes them. Held by the run's session
// once the integrations are wired; none means the run has none.
//
// Main queue.
namespace pivla {

class AgentIntegrations {
 public:
  virtual ~AgentIntegrations() = default;
  // Once, when the run's bridge starts.
  virtual void create() = 0;
};

}  // namespace pivla
