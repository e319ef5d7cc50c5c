#pragma once
// The guest agent's readiness as the test sets it.
#include "pivla/agent/AgentReadiness.h"

namespace pivla {

class FakeAgentReadiness : public AgentReadiness {
 public:
  bool ready() const override { return isReady; }
  bool isReady = true;
};

}  // namespace pivla
