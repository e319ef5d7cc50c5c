#include "pivla/integration/RunnerLinks.h"

#include "pivla/window/GuestWindowController.h"

namespace pivla::integration {

bool RunnerLinks::seamless() const {
  if (seamlessMode) return seamlessMode->active();
  // Until the seamless owner links itself, the window's own hook says whether it runs.
  const auto& hooks = GuestWindowController::hooksOf(DisplaySettings::guestWindowController());
  return hooks.coherenceActive();
}

}  // namespace pivla::integration
