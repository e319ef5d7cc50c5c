/*
 * Answers the control side's questions about the guest agent by locking a weak reference to the
 * bridge for each call. The lock keeps the bridge alive until the call returns, and a failed lock
 * becomes false, nothing, 0 or no action. The install step reads the session's bridge slot once,
 * so it has to run after the slot is filled.
 */
#include "pivla/BridgeAgentLink.h"

#include "pivla/GuestExecServices.h"
#include "pivla/agent/GuestAgentBridge.h"
#include "pivla/session/RunnerSession.h"
#include "vmm/agent/AgentHostSession.h"
#include "vmm/agent/AgentMessage.h"

namespace pivla {

bool BridgeAgentLink::ready() const {
  auto b = bridge_.lock();
  return b && b->session()->isReady();
}

std::optional<int> BridgeAgentLink::guestVersion() const {
  auto b = bridge_.lock();
  if (!b) return std::nullopt;
  auto v = b->session()->guestVersion();
  if (!v) return std::nullopt;
  return static_cast<int>(*v);
}

bool BridgeAgentLink::launch(const std::string& file) {
  auto b = bridge_.lock();
  return b && b->send(davoz::AgentMessage{davoz::AgentMessage::Launch{"", file}});
}

bool BridgeAgentLink::requestDisplay(int width, int height, std::optional<int> dpi) {
  auto b = bridge_.lock();
  std::optional<int64_t> d;
  if (dpi) d = *dpi;
  return b && b->requestDisplay(width, height, d);
}

uint64_t BridgeAgentLink::receivedCount() const {
  auto b = bridge_.lock();
  return b ? b->session()->receivedCount() : 0;
}

void BridgeAgentLink::ping(int64_t sequence) {
  // The result of the send is dropped, so a caller cannot tell from this call whether the ping
  // went out.
  if (auto b = bridge_.lock()) (void)b->send(davoz::AgentMessage{davoz::AgentMessage::Ping{sequence}});
}

bool BridgeAgentLink::resumeAfterSuspend(int guestVersion) {
  auto b = bridge_.lock();
  return b && b->session()->resumeAfterSuspend(guestVersion);
}

void BridgeAgentLink::syncClock() {
  if (auto b = bridge_.lock()) b->scheduleTimeSync();
}

void installAgentControl(RunnerSession& session) {
  // Set ahead of the bridge check, since a run without an agent needs these services too.
  session.setGuestServices(std::make_shared<GuestExecServices>(session.guestExec(), session.updateGuard()));

  auto bridge = session.agentBridge().get();
  if (!bridge) return;
  // The link's constructor turns the shared pointer into a weak one, so the session's link does
  // not keep the bridge alive.
  session.setAgentControl(std::make_shared<BridgeAgentLink>(bridge));
}

}  // namespace pivla
