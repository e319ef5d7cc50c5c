#pragma once
// The boot thread's hand-over to the agent side once the UEFI machine exists: the agent bridge
// on the machine's agent port, and the guest's frames kept for screenshots when no window takes
// them.
#include <map>
#include <memory>
#include <string>

#include "pivla/agent/GuestAgentBridge.h"

namespace pivla {
class RunnerState;
}

namespace davoz {
class AgentPort;
}

namespace pivla {

class HostPasteboard;

// The bridge's settings for a run with `env`: the user's home folder, and the host clipboard in
// window mode (HV_WINDOW "1"). A run without a window has no application loop to serve the
// pasteboard, so its clipboards stay independent.
// `parts` are what the run's session gives every bridge (the parts it reaches, guest execution
// and the update guard); the rest comes from `env`.
GuestAgentBridge::Options agentBridgeOptions(const std::map<std::string, std::string>& env,
                                             GuestAgentBridge::Options parts);

// `env` is the runner's settings; the bridge to the agent port of the board of `run` goes into
// `slot` (the session's). Does nothing when the machine has no agent port (HV_AGENT=0).
void startGuestAgent(RunnerState& run, AgentBridgeSlot& slot, const std::map<std::string, std::string>& env,
                     const GuestAgentBridge::Options& parts);
// The same on a given agent port (the directly booted Linux machine's) with this pasteboard
// (none keeps the clipboards independent); nothing when the port is null.
void startGuestAgent(AgentBridgeSlot& slot, const std::map<std::string, std::string>& env,
                     const GuestAgentBridge::Options& parts, std::shared_ptr<HostPasteboard> pasteboard,
                     std::shared_ptr<davoz::AgentPort> port);

}  // namespace pivla
