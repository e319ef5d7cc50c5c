/*
 * Translates seamless mode's questions into calls on the runner session, the integration and the
 * front. Parts that may not exist yet are fetched at each call and tested for null, so an early
 * call gets false, nothing or a null pointer and a later one can succeed. No result is cached
 * here.
 */
#include "pivla/CoherenceRunnerLinks.h"

#include "pivla/agent/GuestAgentBridge.h"
#include "pivla/integration/GuestIntegrations.h"
#include "pivla/integration/IntegrationHooks.h"
#include "pivla/seamless/start/CoherenceAutoStart.h"
#include "pivla/session/RunnerSession.h"
#include "pivla/window/DisplaySettings.h"
#include "pivla/window/GuestWindowController.h"
#include "platform/workspace/Workspace.h"
#include "vmm/agent/AgentHostSession.h"

namespace pivla {

bool CoherenceRunnerLinks::ready() const { return session_.agentBridge().ready(); }

std::optional<int64_t> CoherenceRunnerLinks::guestVersion() const {
  auto b = session_.agentBridge().get();
  // Both the bridge and its session are tested; either one missing reads as an unknown version.
  if (!b || !b->session()) return std::nullopt;
  return b->session()->guestVersion();
}

bool CoherenceRunnerLinks::send(const davoz::AgentMessage& message) {
  auto b = session_.agentBridge().get();
  return b && b->send(message);
}

bool CoherenceRunnerLinks::requestDisplay(int64_t width, int64_t height, std::optional<int64_t> dpi) {
  auto b = session_.agentBridge().get();
  return b && b->requestDisplay(width, height, dpi);
}

bool CoherenceRunnerLinks::paused() const { return session_.pause().isPaused(); }

bool CoherenceRunnerLinks::reduceMotion() const {
  return workspace::Workspace::shared()->accessibilityDisplayShouldReduceMotion();
}

// The namespace has to be written out: the bare name would find this method and call it without
// end.
std::optional<int64_t> CoherenceRunnerLinks::availableMemoryMiB() const { return seamless::availableMemoryMiB(); }

bool CoherenceRunnerLinks::notificationsToMac() const {
  const auto& integrations = integration_.integrations();
  // Until the integrations exist, the switch reads as off.
  return integrations && integrations->notificationsEnabled();
}

davoz::DisplayQuality CoherenceRunnerLinks::quality() const { return session_.displaySettings().quality(); }

double CoherenceRunnerLinks::guestScale(double backing) const { return quality().guestScale(backing); }

std::shared_ptr<davoz::VDisplayPCI> CoherenceRunnerLinks::vdisplay() const {
  auto board = session_.state().board();
  return board ? board->vdisplay() : nullptr;
}

std::shared_ptr<davoz::VDisplayPresenter> CoherenceRunnerLinks::presenter() const {
  // Null for a run without a front, and also whenever the front itself returns no presenter.
  return front_ ? front_->vdisplayPresenter() : nullptr;
}

}  // namespace pivla
