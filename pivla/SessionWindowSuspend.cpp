/*
 * Forwards the menu's suspend to the session's service, using the default path as the sign that
 * this VM can be suspended.
 */
#include "pivla/SessionWindowSuspend.h"

#include "pivla/control/GuestPause.h"
#include "pivla/control/SuspendResume.h"

namespace pivla {

bool SessionWindowSuspend::resumedFromImage() const { return suspend_.resumedFromImage(); }

std::optional<davoz::SuspendDisplayState> SessionWindowSuspend::resumedDisplayState() const {
  return suspend_.resumedDisplayState();
}

bool SessionWindowSuspend::available() const {
  return suspend_.defaultSuspendPath().has_value() && !pause_.isShuttingDown() && suspend_.machine() &&
         !suspend_.inProgress();
}

bool SessionWindowSuspend::suspend(std::function<void(const std::string&)> reply) {
  const auto path = suspend_.defaultSuspendPath();
  // On false the reply is never called, so the caller must handle that result itself.
  if (!path) return false;
  suspend_.requestSuspend(*path, std::move(reply));
  return true;
}

}  // namespace pivla
