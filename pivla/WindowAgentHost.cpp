#include "pivla/WindowAgentHost.h"

#include "pivla/window/DisplaySettings.h"
#include "pivla/window/GuestWindowController.h"

namespace pivla {

std::optional<AgentWindow::Size> WindowAgentHost::desiredMode() const {
  auto c = DisplaySettings::guestWindowController();
  return c ? c->resolution->desiredMode() : std::nullopt;
}

std::optional<int64_t> WindowAgentHost::desiredDpi() const {
  auto c = DisplaySettings::guestWindowController();
  return c ? c->resolution->desiredDpi() : std::nullopt;
}

bool WindowAgentHost::resumeHoldActive() const {
  auto c = DisplaySettings::guestWindowController();
  return c && c->resolution->resumeHoldActive();
}

bool WindowAgentHost::reducedGuestEffects() const { return display_.effectiveReduceEffects(); }

}  // namespace pivla
