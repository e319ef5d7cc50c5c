/*
 * Fetches the bridge from the slot for each call, so the window can hold this object before the
 * bridge exists; until then values are empty and requests return false.
 */
#include "pivla/SessionWindowAgent.h"

#include "pivla/agent/AgentBridgeSlot.h"
#include "pivla/agent/GuestAgentBridge.h"
#include "vmm/agent/AgentHostSession.h"

namespace pivla {

std::optional<int> SessionWindowAgent::version() const {
  auto bridge = agent_.get();
  if (!bridge) return std::nullopt;
  auto v = bridge->session()->guestVersion();
  if (!v) return std::nullopt;
  return static_cast<int>(*v);
}

bool SessionWindowAgent::requestDisplay(int width, int height, std::optional<int> dpi) {
  auto bridge = agent_.get();
  std::optional<int64_t> d;
  // Widens the value to the bridge's 64-bit type; an absent dpi stays absent.
  if (dpi) d = *dpi;
  return bridge && bridge->requestDisplay(width, height, d);
}

bool SessionWindowAgent::sendGuestExec(const davoz::GuestExecRequest& request) {
  auto bridge = agent_.get();
  // A request made before the session is ready is refused, not queued.
  if (!bridge || !bridge->session() || !bridge->session()->isReady()) return false;
  return bridge->session()->send(
      davoz::AgentMessage{davoz::AgentMessage::GuestExec{davoz::GuestExecMessage{request}}});
}

std::optional<std::string> SessionWindowAgent::guestIP() const {
  auto bridge = agent_.get();
  if (!bridge) return std::nullopt;
  return bridge->guestIP();
}

}  // namespace pivla
