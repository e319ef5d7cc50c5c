#pragma once
// Connects the control pipe's and the suspend path's hooks to the guest agent side: the bridge's
// session, guest execution and screenshots, and the update guard.
#include <memory>

namespace pivla {

struct ControlHooks;
class GuestExecHost;
class GuestAgentBridge;
class UpdateGuard;

// After the agent bridge started (or found no agent port) and before the control pipe opens.
// Without a bridge the agent hooks stay empty, which the callers take as "no agent"; exec and
// screenshots are wired either way, since they answer "no agent" or "no frame" themselves.
// `bridge` is the run's, or none.
void installAgentControlHooks(ControlHooks& hooks, const std::shared_ptr<GuestAgentBridge>& bridge,
                              std::shared_ptr<GuestExecHost> exec, std::shared_ptr<UpdateGuard> updateGuard);

}  // namespace pivla
