/*
 * Derives the inputs of the window's policies from the environment, leaving most interpretation of
 * the texts to the davoz policy types. The agent expectation builds on the guest hint read here,
 * while the console rule takes a hint from its caller. The banner and the tools both pass the 3D
 * guard's text through safeReason.
 */
#include "pivla/settings/WindowPolicySettings.h"

#include "vmm/display/policies/ViewSettingsKey.h"

namespace pivla::settings {

davoz::GuestOSHint readGuestOSHint(const base::Environment& env) {
  return davoz::GuestOSHint::fromText(base::envValue(env, "HV_GUEST_OS"));
}

bool readAgentExpected(const base::Environment& env) {
  // An absent HV_AGENT compares unequal to "0", so it counts as switched on.
  return davoz::GuestOSHint::agentExpected(readGuestOSHint(env), base::envValue(env, "HV_AGENT") != "0");
}

std::optional<davoz::BootSplashConsoleRule> readBootSplashConsoleRule(davoz::GuestOSHint guest,
                                                                       const base::Environment& env) {
  return davoz::BootSplashConsoleRule::forGuest(guest, base::envValue(env, "HV_BOOT_SPLASH_CONSOLE"));
}

std::string readViewSettingsKey(const base::Environment& env) {
  return davoz::ViewSettingsKey::make(base::envValue(env, "HV_BUNDLE"), base::envValue(env, "HV_NAME"),
                                      base::envValue(env, "HV_DISK"));
}

std::optional<davoz::GPU3DGuardBannerPolicy::Reason> readGPU3DSafeReason(const base::Environment& env) {
  std::string decision;
  // The demonstration takes precedence over a real HV_GPU3D_GUARD value, so the banner can be
  // shown without a guard decision.
  if (base::envIs(env, "HV_UI_DEMO", "gpu3d-guard")) {
    decision = "safe:noreport";
  } else if (const std::string* guard = base::envFind(env, "HV_GPU3D_GUARD")) {
    decision = *guard;
  }
  return davoz::GPU3DGuardBannerPolicy::safeReason(decision);
}

davoz::ToolsWants readToolsWants(const base::Environment& env) {
  davoz::ToolsWants w;
  // On when unset: only the exact text 0 turns it off, whereas the two switches below need their
  // word to be present.
  w.autoInstall = base::envValue(env, "HV_TOOLS_AUTO") != "0";
  w.vdisplay = base::envValue(env, "HV_GPU") == "vdisplay";
  w.gpu = base::envValue(env, "HV_TOOLS_GPU") == "1";
  // Read as the safe-mode banner reads it, so that both take the 3D guard's words alike.
  using Reason = davoz::GPU3DGuardBannerPolicy::Reason;
  auto reason = davoz::GPU3DGuardBannerPolicy::safeReason(base::envValue(env, "HV_GPU3D_GUARD").value_or(""));
  // Both conditions are needed: without HV_TOOLS_GPU=1 a missing driver is not reported, and a
  // safe mode entered for another reason does not count as missing.
  w.gpuMissing = w.gpu && (reason == Reason::drivers || reason == Reason::noReport);
  return w;
}

}  // namespace pivla::settings
