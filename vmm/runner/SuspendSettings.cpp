#include "vmm/runner/SuspendSettings.h"

#include <algorithm>
#include <cmath>

#include "base/Environment.h"
#include "vmm/runner/PausePolicies.h"

namespace davoz {

SuspendSettings SuspendSettings::fromEnvironment(const std::map<std::string, std::string>& env) {
  SuspendSettings s;
  s.bundle = base::envValue(env, "HV_BUNDLE");
  s.disk = base::envValue(env, "HV_DISK");
  s.diskReadOnly = base::envIs(env, "HV_DISK_RO", "1");
  s.gpu = base::envValue(env, "HV_GPU");
  s.display = base::envValue(env, "HV_DISPLAY");
  const std::string* disposable = base::envFind(env, "HV_DISPOSABLE");
  s.disposable = disposable && !disposable->empty();
  s.keepImage = base::envIs(env, "HV_KEEP_SUSPEND", "1");
  s.resume = base::envValue(env, "HV_RESUME");
  if (base::envIs(env, "HV_RESUME_LINK_PULSE", "0")) {
    s.linkPulse = LinkPulse::never;
  } else if (base::envIs(env, "HV_RESUME_LINK_PULSE", "1")) {
    s.linkPulse = LinkPulse::always;
  }
  s.resumeCheckDelay = resumeCheckDelayFromText(base::envValue(env, "HV_RESUME_CHECK_SEC"));
  return s;
}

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
