#pragma once
// Suspend to disk and resume as the window sees them: whether the process resumed from a suspend
// image and the window state saved in it (asked when the window is made), whether a suspend can
// run now (a default path, a registered machine, not shutting down), and the request into the
// default folder. The runner's suspend service plays it.
//
// Main thread.
#include <functional>
#include <optional>
#include <string>

#include "vmm/display/SuspendDisplayState.h"

namespace pivla {

class WindowSuspend {
 public:
  virtual ~WindowSuspend() = default;
  virtual bool resumedFromImage() const = 0;
  virtual std::optional<davoz::SuspendDisplayState> resumedDisplayState() const = 0;
  virtual bool available() const = 0;
  // False when there is no default folder. The reply comes on the main queue only when the
  // suspend was refused or failed, with the reason.
  virtual bool suspend(std::function<void(const std::string& reason)> reply) = 0;
};

}  // namespace pivla
