#pragma once
// The boot thread's hand-over to the agent side once the UEFI machine exists: the agent bridge
// on the machine's agent port, and the guest's frames kept for screenshots when no window takes
// them.
#include <memory>

#include "pivla/settings/AgentSettings.h"
#include "pivla/agent/GuestAgentBridge.h"

namespace pivla {
class RunnerState;
}

namespace davoz {
class AgentPort;
}

namespace pivla {

class HostPasteboard;

// The bridge's options for a run with `settings`, and the host clipboard in window mode. A run
// without a window has no application loop to serve the pasteboard, so its clipboards stay
// independent. `parts` are what the run's session gives every bridge (the parts it reaches,
// guest execution and the update guard).
GuestAgentBridge::Options agentBridgeOptions(const AgentSettings& settings, GuestAgentBridge::Options parts);

// `settings` are the run's agent settings; the bridge to the agent port of the board of `run`
// goes into `slot` (the session's). Does nothing when the machine has no agent port (HV_AGENT=0).
void startGuestAgent(RunnerState& run, AgentBridgeSlot& slot, const AgentSettings& settings,
                     const GuestAgentBridge::Options& parts);
// The same on a given agent port (the directly booted Linux machine's) with this pasteboard
// (none keeps the clipboards independent); nothing when the port is null.
void startGuestAgent(AgentBridgeSlot& slot, const AgentSettings& settings,
                     const GuestAgentBridge::Options& parts, std::shared_ptr<HostPasteboard> pasteboard,
                     std::shared_ptr<davoz::AgentPort> port);

}  // namespace pivla
