/*
 * Small literal environments go through the readers for the guest, its agent, the splash console,
 * the view key, the 3D guard and the tools, and each result is compared with a fixed answer. The
 * last test instead lets kelto::GPU3DGuard::apply fill the environment and hands the same one to
 * two readers, so the text written and the text understood have to agree.
 */
#include "pivla/settings/WindowPolicySettings.h"

#include "core/runner-control/GPU3DGuard.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pivla::settings {
namespace {

using davoz::GuestOSHint;

TEST(WindowPolicySettings, GuestOSHintAndAgent) {
  struct Case {
    base::Environment env;
    GuestOSHint hint;
    bool agentExpected;
  };
  // The hint ignores case but not spaces, so " windows" is unknown. The agent is expected unless
  // HV_AGENT is exactly "0" or the guest is Linux: "no" and "00" leave it expected, and "1" does
  // not bring it back for Linux.
  const Case cases[] = {
      {{{"HV_GUEST_OS", "Windows"}}, GuestOSHint::windows, true},
      {{{"HV_GUEST_OS", " windows"}}, GuestOSHint::unknown, true},
      {{{"HV_GUEST_OS", "LINUX"}}, GuestOSHint::linux, false},
      {{{"HV_GUEST_OS", "linux"}, {"HV_AGENT", "1"}}, GuestOSHint::linux, false},
      {{{"HV_GUEST_OS", "windows"}, {"HV_AGENT", "0"}}, GuestOSHint::windows, false},
      {{{"HV_GUEST_OS", "windows"}, {"HV_AGENT", "no"}}, GuestOSHint::windows, true},
      {{{"HV_AGENT", "00"}}, GuestOSHint::unknown, true},
      {{}, GuestOSHint::unknown, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readGuestOSHint(c.env), c.hint);
    EXPECT_EQ(readAgentExpected(c.env), c.agentExpected);
  }
}

TEST(WindowPolicySettings, BootSplashConsoleFromItsVariable) {
  // "off" yields no rule at all, which differs from a rule with a hold of zero.
  EXPECT_FALSE(readBootSplashConsoleRule(GuestOSHint::windows, {{"HV_BOOT_SPLASH_CONSOLE", "off"}}));
  EXPECT_EQ(readBootSplashConsoleRule(GuestOSHint::windows, {{"HV_BOOT_SPLASH_CONSOLE", "2.5"}})->hold, 2.5);
  EXPECT_EQ(readBootSplashConsoleRule(GuestOSHint::windows, {})->hold, davoz::BootSplashConsoleRule::defaultHold);
}

TEST(WindowPolicySettings, ViewSettingsKeyFromItsVariables) {
  // The bundle comes before the name, the name before the disk, and an empty bundle counts as
  // absent. A key taken from the disk carries the "disk:" prefix.
  EXPECT_EQ(readViewSettingsKey({{"HV_BUNDLE", "/vms/Win.vm"}, {"HV_NAME", "Win"}, {"HV_DISK", "/d.raw"}}), "/vms/Win.vm");
  EXPECT_EQ(readViewSettingsKey({{"HV_BUNDLE", ""}, {"HV_NAME", "Win"}}), "Win");
  EXPECT_EQ(readViewSettingsKey({{"HV_DISK", "/vms/d.raw"}}), "disk:/vms/d.raw");
  EXPECT_EQ(readViewSettingsKey({}), "DAVoz Guest");
}

TEST(WindowPolicySettings, GPU3DSafeReasonFromItsVariables) {
  using Reason = davoz::GPU3DGuardBannerPolicy::Reason;
  // The demonstration value "gpu3d-guard" overrides the guard: with "safe:drivers" also set the
  // reason is noReport. Another demonstration value leaves the guard's own reason in force.
  struct Case {
    base::Environment env;
    std::optional<Reason> reason;
  } cases[] = {
      {{{"HV_GPU3D_GUARD", "safe:drivers"}}, Reason::drivers},
      {{{"HV_GPU3D_GUARD", "full:split"}}, std::nullopt},
      {{}, std::nullopt},
      {{{"HV_UI_DEMO", "gpu3d-guard"}, {"HV_GPU3D_GUARD", "safe:drivers"}}, Reason::noReport},
      {{{"HV_UI_DEMO", "gpu3d-guard"}}, Reason::noReport},
      {{{"HV_UI_DEMO", "other"}, {"HV_GPU3D_GUARD", "safe:crashloop"}}, Reason::crashLoop},
  };
  for (const auto& c : cases) EXPECT_EQ(readGPU3DSafeReason(c.env), c.reason);
}

TEST(WindowPolicySettings, ToolsWants) {
  EXPECT_EQ(readToolsWants({}), (davoz::ToolsWants{true, false, false, false}));
  EXPECT_EQ(readToolsWants({{"HV_TOOLS_AUTO", "0"}, {"HV_GPU", "vdisplay"}}),
            (davoz::ToolsWants{false, true, false, false}));
  // The last flag needs HV_TOOLS_GPU as well as a safe-mode guard value; the guard alone, in the
  // next check, leaves it false.
  EXPECT_EQ(readToolsWants({{"HV_TOOLS_GPU", "1"}, {"HV_GPU3D_GUARD", "safe:noreport"}}),
            (davoz::ToolsWants{true, false, true, true}));
  EXPECT_EQ(readToolsWants({{"HV_GPU3D_GUARD", "safe:drivers"}}), (davoz::ToolsWants{true, false, false, false}));
}

// The control centre's 3D guard writes the start's decision into the runner's environment; the
// runner's tools policy and its safe-mode banner read it from there.
TEST(WindowPolicySettings, TheGuardsSafeModeReachesTheToolsPolicyAndTheBanner) {
  using Reason = davoz::GPU3DGuardBannerPolicy::Reason;
  // A crash loop raises the banner without counting the GPU driver as missing, so the two answers
  // cannot be derived from each other.
  struct Case {
    kelto::GPU3DLaunchMode mode;
    bool gpuMissing;
    std::optional<Reason> banner;
  } cases[] = {
      {kelto::GPU3DLaunchMode::safe(kelto::GPU3DSafeReason::noReport), true, Reason::noReport},
      {kelto::GPU3DLaunchMode::safe(kelto::GPU3DSafeReason::drivers), true, Reason::drivers},
      {kelto::GPU3DLaunchMode::safe(kelto::GPU3DSafeReason::crashLoop), false, Reason::crashLoop},
      {kelto::GPU3DLaunchMode::full(kelto::GPU3DLayout::split), false, std::nullopt},
      {kelto::GPU3DLaunchMode::full(kelto::GPU3DLayout::combined), false, std::nullopt},
  };
  for (const auto& c : cases) {
    // Without this request gpuMissing would stay false in every row, and the rows expecting true
    // would fail.
    base::Environment env{{"HV_TOOLS_GPU", "1"}};
    // This call writes HV_GPU3D_GUARD into env, so it has to come before the trace and both
    // readers.
    kelto::GPU3DGuard::apply(c.mode, env, {}, std::nullopt, std::nullopt, false);
    SCOPED_TRACE(env["HV_GPU3D_GUARD"]);
    EXPECT_EQ(readToolsWants(env).gpuMissing, c.gpuMissing);
    EXPECT_EQ(readGPU3DSafeReason(env), c.banner);
  }
}

}  // namespace
}  // namespace pivla::settings
