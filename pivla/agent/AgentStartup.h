#pragma once
// The boot thread's hand-over to the agent side once the UEFI machine exists: the agent bridge
// on the machine's agent port, and the guest's frames kept for screenshots when no window takes
// them.
#include <map>
#include <memory>
#include <string>

namespace davoz {
class AgentPort;
}

namespace pivla {

class HostPasteboard;

// `env` is the runner's settings; `pasteboard` the Mac clipboard, or none in a run without a
// window, which keeps the clipboards independent. Does nothing when the machine has no agent port (HV_AGENT=0).
void startGuestAgent(const std::map<std::string, std::string>& env, std::shared_ptr<HostPasteboard> pasteboard);
// The same on a given agent port (the directly booted Linux machine's); nothing when it is null.
void startGuestAgent(const std::map<std::string, std::string>& env, std::shared_ptr<HostPasteboard> pasteboard,
                     std::shared_ptr<davoz::AgentPort> port);

}  // namespace pivla
