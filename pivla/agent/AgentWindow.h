#pragma once
// What the agent bridge asks of the VM window when it picks the guest's display mode and its
// effects. Held by the run's session in window mode; none means there is no window.
//
// Main queue.
#include <cstdint>
#include <optional>

#include "vmm/display/policies/GuestResolutionPolicy.h"

namespace pivla {

class AgentWindow {
 public:
  using Size = davoz::GuestResolutionPolicy::Size;
  virtual ~AgentWindow() = default;
  // The guest mode the window wants now, and the DPI percentage it wants.
  virtual std::optional<Size> desiredMode() const = 0;
  virtual std::optional<int64_t> desiredDpi() const = 0;
  // Whether the window keeps the guest's own resolution after a resume.
  virtual bool resumeHoldActive() const = 0;
  // Whether guest effects are reduced (the reduced-effects flag or performance quality).
  virtual bool reducedGuestEffects() const = 0;
};

}  // namespace pivla
