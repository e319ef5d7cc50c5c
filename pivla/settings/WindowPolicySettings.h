#pragma once
// What the window's policies take from the runner's environment: the guest's operating system
// and whether an agent is expected, the boot splash's console rule, the key of the VM's view
// settings, the 3D guard's safe mode and what the guest tools are wanted for.
#include <optional>
#include <string>

#include "base/Environment.h"
#include "vmm/display/policies/BootSplashRules.h"
#include "vmm/display/policies/GPU3DGuardBannerPolicy.h"
#include "vmm/integration/ToolsProbe.h"

namespace pivla::settings {

// HV_GUEST_OS.
davoz::GuestOSHint readGuestOSHint(const base::Environment& env);
// Not a Linux guest and HV_AGENT not exactly "0".
bool readAgentExpected(const base::Environment& env);
// HV_BOOT_SPLASH_CONSOLE for this guest.
std::optional<davoz::BootSplashConsoleRule> readBootSplashConsoleRule(davoz::GuestOSHint guest,
                                                                       const base::Environment& env);
// HV_BUNDLE, HV_NAME, then HV_DISK.
std::string readViewSettingsKey(const base::Environment& env);
// HV_GPU3D_GUARD's safe mode, or HV_UI_DEMO "gpu3d-guard" (shown as "safe:noreport").
std::optional<davoz::GPU3DGuardBannerPolicy::Reason> readGPU3DSafeReason(const base::Environment& env);
// HV_TOOLS_AUTO not "0", HV_GPU "vdisplay", HV_TOOLS_GPU "1" and, with the GPU wanted,
// HV_GPU3D_GUARD's safe mode for missing drivers or for no driver report ("safe:drivers",
// "safe:noreport" and any other word but "crashloop") as the GPU missing.
davoz::ToolsWants readToolsWants(const base::Environment& env);

}  // namespace pivla::settings
