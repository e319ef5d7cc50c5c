#pragma once
// The guest agent as seamless mode talks to it: whether it is ready, its protocol version, one
// message to the guest and a display-mode request. The runner's seamless links play it over the
// run's agent bridge; without a bridge the agent is not ready and nothing reaches the guest.
//
// Main thread.
#include <cstdint>
#include <optional>

#include "vmm/agent/AgentMessage.h"

namespace pivla {

class CoherenceAgent {
 public:
  virtual ~CoherenceAgent() = default;
  virtual bool ready() const = 0;
  virtual std::optional<int64_t> guestVersion() const = 0;
  // False when the message could not be written (the port being gone).
  virtual bool send(const davoz::AgentMessage& message) = 0;
  // Asks the guest for a display mode (width, height, dpi percentage); true when the request
  // went out to the guest.
  virtual bool requestDisplay(int64_t width, int64_t height, std::optional<int64_t> dpi) = 0;
};

}  // namespace pivla
