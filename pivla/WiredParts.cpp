/*
 * Gives all callers the session's one shared WiredParts.
 */
#include "pivla/WiredParts.h"

#include "pivla/session/RunnerSession.h"

namespace pivla {

WiredParts& wiredParts(RunnerSession& session) {
  // Bound by reference, so the assignment below lands in the session.
  auto& parts = session.wiring();
  if (!parts) parts = std::make_shared<WiredParts>();
  return *parts;
}

}  // namespace pivla
