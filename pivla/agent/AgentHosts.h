#pragma once
// The parts of the run the agent bridge reaches; a null pointer is an absent part. The run's
// session holds one and sets each part as it comes up; the bridge reads it when it acts.
namespace pivla {

class AgentCursor;
class AgentIntegrations;
class AgentNetwork;
class AgentWindow;

struct AgentHosts {
  AgentWindow* window = nullptr;
  AgentCursor* cursor = nullptr;
  AgentIntegrations* integrations = nullptr;
  AgentNetwork* network = nullptr;
};

}  // namespace pivla
