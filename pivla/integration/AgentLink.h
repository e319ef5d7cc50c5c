#pragma once
// The integration features' view of the guest agent: the session of the runner's agent bridge,
// whether it is ready for a protocol version, and sending one message. A missing bridge counts
// as an agent that is not ready. The runner's wiring installs the provider of its bridge's
// session; tests install a session of their own.
//
// Any thread (the session guards its own state).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "vmm/agent/AgentHostSession.h"

namespace pivla::integration {

std::shared_ptr<davoz::AgentHostSession> agentSession();
// None: no agent.
void setAgentSessionProvider(std::function<std::shared_ptr<davoz::AgentHostSession>()> provider);

// The session is open, the hello was seen and the guest's version is at least `minVersion`.
bool agentReady(int64_t minVersion);
std::optional<int64_t> agentVersion();
// False when there is no session or the port refused the message.
bool sendToAgent(const davoz::AgentMessage& message);

// The process's monotonic time in seconds (the loop's clock, so a test loop drives it).
double uptimeSeconds();

}  // namespace pivla::integration
