#pragma once
// The integration features' view of the guest agent: the session of the runner's agent bridge,
// whether it is ready for a protocol version, and sending one message. A missing bridge counts
// as an agent that is not ready. The runner's wiring gives its links one over its bridge's
// session (RunnerLinks::agent); tests give one over a session of their own.
//
// Any thread (the session guards its own state).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "vmm/agent/AgentHostSession.h"

namespace pivla::integration {

class AgentLink {
 public:
  using Provider = std::function<std::shared_ptr<davoz::AgentHostSession>()>;

  // No agent.
  AgentLink() = default;
  explicit AgentLink(Provider provider) : provider_(std::move(provider)) {}

  std::shared_ptr<davoz::AgentHostSession> session() const { return provider_ ? provider_() : nullptr; }
  // The session is open, the hello was seen and the guest's version is at least `minVersion`.
  bool ready(int64_t minVersion) const;
  std::optional<int64_t> version() const;
  // False when there is no session or the port refused the message.
  bool send(const davoz::AgentMessage& message) const;

 private:
  Provider provider_;
};

// The process's monotonic time in seconds (the loop's clock, so a test loop drives it).
double uptimeSeconds();

}  // namespace pivla::integration
