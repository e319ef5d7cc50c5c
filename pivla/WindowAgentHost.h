#pragma once
// What the agent bridge asks of the window: the guest mode and DPI the window controller wants,
// its resume hold, and the reduced effects of the run's display settings. A run without a window
// has no controller, so it answers only the reduced effects, which the guest hears either way.
//
// Main thread, as the display settings.
#include <memory>

#include "pivla/agent/AgentWindow.h"

namespace pivla {

class DisplaySettings;

class WindowAgentHost final : public AgentWindow {
 public:
  explicit WindowAgentHost(DisplaySettings& display) : display_(display) {}
  std::optional<Size> desiredMode() const override;
  std::optional<int64_t> desiredDpi() const override;
  bool resumeHoldActive() const override;
  bool reducedGuestEffects() const override;

 private:
  DisplaySettings& display_;
};

inline std::shared_ptr<AgentWindow> makeWindowAgentHost(DisplaySettings& display) {
  return std::make_shared<WindowAgentHost>(display);
}

}  // namespace pivla
