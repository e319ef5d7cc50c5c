#pragma once
// What the runner shows when the 3D guard started the VM without its 3D device: whether there is
// a banner for the guest, its text, the tools offer, the text once drivers are ready, and the
// line logged when a Linux guest ignores the decision.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vmm/display/policies/BootSplashRules.h"

namespace davoz::GPU3DGuardBannerPolicy {

enum class Reason { noReport, drivers, crashLoop };

std::string toString(Reason reason);  // "noreport", "drivers", "crashloop"
std::optional<Reason> parse(const std::string& raw);
const std::vector<Reason>& allCases();

// The reason of a "safe:<reason>" decision (HV_GPU3D_GUARD; HV_UI_DEMO "gpu3d-guard" shows
// "safe:noreport"); nothing when the VM is not in safe mode.
std::optional<Reason> safeReason(const std::string& decision);
bool showsGuardBanner(GuestOSHint os);
bool showsDesktopWatch(GuestOSHint os);
bool offersToolsInstall(Reason reason, GuestOSHint os);
// `cause` is HV_GPU3D_GUARD_CAUSE as the runner read it; only "dwm" is told apart.
std::string text(Reason reason, const std::optional<std::string>& cause, GuestOSHint os);
std::string readyText(GuestOSHint os);
std::string skippedLog(Reason reason);

}  // namespace davoz::GPU3DGuardBannerPolicy
