#include "pivla/integration/AgentLink.h"

#include <mutex>

#include "platform/runloop/Loop.h"

namespace pivla::integration {
namespace {

std::mutex providerLock;
std::function<std::shared_ptr<davoz::AgentHostSession>()>& provider() {
  static std::function<std::shared_ptr<davoz::AgentHostSession>()> p;
  return p;
}

}  // namespace

std::shared_ptr<davoz::AgentHostSession> agentSession() {
  std::function<std::shared_ptr<davoz::AgentHostSession>()> p;
  {
    std::lock_guard lock(providerLock);
    p = provider();
  }
  return p ? p() : nullptr;
}

void setAgentSessionProvider(std::function<std::shared_ptr<davoz::AgentHostSession>()> p) {
  std::lock_guard lock(providerLock);
  provider() = std::move(p);
}

bool agentReady(int64_t minVersion) {
  auto session = agentSession();
  if (!session || !session->isReady()) return false;
  auto version = session->guestVersion();
  return version && *version >= minVersion;
}

std::optional<int64_t> agentVersion() {
  auto session = agentSession();
  if (!session || !session->isReady()) return std::nullopt;
  return session->guestVersion();
}

bool sendToAgent(const davoz::AgentMessage& message) {
  auto session = agentSession();
  return session && session->send(message);
}

double uptimeSeconds() {
  auto loop = runloop::Loop::current();
  return loop ? double(loop->now()) / 1e9 : 0;
}

}  // namespace pivla::integration
