/*
 * Guards one shared bridge pointer with a mutex; readers take a copy, so the bridge they test
 * stays alive after the lock is released.
 */
#include "pivla/agent/AgentBridgeSlot.h"

#include "pivla/agent/GuestAgentBridge.h"
#include "vmm/agent/AgentHostSession.h"

namespace pivla {

std::shared_ptr<GuestAgentBridge> AgentBridgeSlot::get() const {
  std::lock_guard lock(lock_);
  return bridge_;
}

bool AgentBridgeSlot::ready() const {
  auto bridge = get();
  return bridge && bridge->session() && bridge->session()->isReady();
}

std::optional<int64_t> AgentBridgeSlot::guestVersion() const {
  if (!ready()) return std::nullopt;
  return get()->session()->guestVersion();
}

std::shared_ptr<GuestAgentBridge> AgentBridgeSlot::fill(const std::function<std::shared_ptr<GuestAgentBridge>()>& make) {
  // The lock is held while `make` runs, so `make` must not use this slot. A null result leaves the
  // slot empty for a later call.
  std::lock_guard lock(lock_);
  if (!bridge_) bridge_ = make();
  return bridge_;
}

}  // namespace pivla
