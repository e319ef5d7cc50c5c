/*
 * Fills a table of callbacks, each of which forwards one request to the guest agent side. The
 * callbacks for execution, screenshots and the update guard share ownership of their targets, so
 * those live as long as the table holds them. The agent callbacks hold the bridge weakly and lock
 * it for one call at a time. Once it is gone they answer false, nothing or 0, or do nothing.
 */
#include "pivla/AgentControlHooks.h"

#include "pivla/agent/GuestAgentBridge.h"
#include "pivla/agent/GuestExecHost.h"
#include "pivla/agent/UpdateGuard.h"
#include "pivla/control/ControlHooks.h"
#include "vmm/agent/AgentHostSession.h"
#include "vmm/agent/AgentMessage.h"

namespace pivla {

void installAgentControlHooks(ControlHooks& h, const std::shared_ptr<GuestAgentBridge>& bridge,
                              std::shared_ptr<GuestExecHost> exec, std::shared_ptr<UpdateGuard> updateGuard) {
  h.screenshot = [exec](const std::string& path) { exec->screenshot(path); };
  h.exec = [exec](const std::string& requestPath) { exec->handle(requestPath); };
  h.updateGuardManual = [updateGuard] { updateGuard->requestManual(); };

  // The hooks set above do not use the bridge, so they have to be assigned before this return.
  if (!bridge) return;
  std::weak_ptr<GuestAgentBridge> weak = bridge;
  h.agentReady = [weak] {
    auto b = weak.lock();
    return b && b->session()->isReady();
  };
  h.agentGuestVersion = [weak]() -> std::optional<int> {
    auto b = weak.lock();
    if (!b) return std::nullopt;
    auto v = b->session()->guestVersion();
    if (!v) return std::nullopt;
    return static_cast<int>(*v);
  };
  h.agentLaunch = [weak](const std::string& file) {
    auto b = weak.lock();
    return b && b->send(davoz::AgentMessage{davoz::AgentMessage::Launch{"", file}});
  };
  h.requestDisplay = [weak](int width, int height, std::optional<int> dpi) {
    auto b = weak.lock();
    std::optional<int64_t> d;
    if (dpi) d = *dpi;
    return b && b->requestDisplay(width, height, d);
  };
  h.agentReceivedCount = [weak]() -> uint64_t {
    auto b = weak.lock();
    // A bridge that is gone also gives 0, so this value alone does not tell whether an agent is
    // there.
    return b ? b->session()->receivedCount() : 0;
  };
  h.agentPing = [weak](int64_t sequence) {
    if (auto b = weak.lock()) (void)b->send(davoz::AgentMessage{davoz::AgentMessage::Ping{sequence}});
  };
  h.agentResumeAfterSuspend = [weak](int guestVersion) {
    auto b = weak.lock();
    return b && b->session()->resumeAfterSuspend(guestVersion);
  };
  h.agentSyncClock = [weak] {
    if (auto b = weak.lock()) b->scheduleTimeSync();
  };
}

}  // namespace pivla
