#include "pivla/integration/AgentLink.h"

#include "platform/runloop/Loop.h"

namespace pivla::integration {

bool AgentLink::ready(int64_t minVersion) const {
  auto s = session();
  if (!s || !s->isReady()) return false;
  auto version = s->guestVersion();
  return version && *version >= minVersion;
}

std::optional<int64_t> AgentLink::version() const {
  auto s = session();
  if (!s || !s->isReady()) return std::nullopt;
  return s->guestVersion();
}

bool AgentLink::send(const davoz::AgentMessage& message) const {
  auto s = session();
  return s && s->send(message);
}

double uptimeSeconds() {
  auto loop = runloop::Loop::current();
  return loop ? double(loop->now()) / 1e9 : 0;
}

}  // namespace pivla::integration
