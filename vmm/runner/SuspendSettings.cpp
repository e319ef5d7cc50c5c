#include "vmm/runner/SuspendSettings.h"

#include <algorithm>
#include <cmath>

#include "vmm/runner/PausePolicies.h"

namespace davoz {

std::optional<double> SuspendSettings::resumeCheckDelayFromText(const std::optional<std::string>& text) {
  double delay = 20;
  if (text) {
    if (auto v = parseWholeDouble(*text); v && !std::isnan(*v)) delay = *v;
  }
  if (!(delay > 0)) return std::nullopt;
  // A finite wait, so the timer's deadline stays inside the clock.
  return std::min(delay, 86400.0);
}

}  // namespace davoz
