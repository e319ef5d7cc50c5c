#include "pivla/settings/WindowPolicySettings.h"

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
  EXPECT_FALSE(readBootSplashConsoleRule(GuestOSHint::windows, {{"HV_BOOT_SPLASH_CONSOLE", "off"}}));
  EXPECT_EQ(readBootSplashConsoleRule(GuestOSHint::windows, {{"HV_BOOT_SPLASH_CONSOLE", "2.5"}})->hold, 2.5);
  EXPECT_EQ(readBootSplashConsoleRule(GuestOSHint::windows, {})->hold, davoz::BootSplashConsoleRule::defaultHold);
}

TEST(WindowPolicySettings, ViewSettingsKeyFromItsVariables) {
  EXPECT_EQ(readViewSettingsKey({{"HV_BUNDLE", "/vms/Win.vm"}, {"HV_NAME", "Win"}, {"HV_DISK", "/d.raw"}}), "/vms/Win.vm");
  EXPECT_EQ(readViewSettingsKey({{"HV_BUNDLE", ""}, {"HV_NAME", "Win"}}), "Win");
  EXPECT_EQ(readViewSettingsKey({{"HV_DISK", "/vms/d.raw"}}), "disk:/vms/d.raw");
  EXPECT_EQ(readViewSettingsKey({}), "DAVoz Guest");
}

TEST(WindowPolicySettings, GPU3DSafeReasonFromItsVariables) {
  using Reason = davoz::GPU3DGuardBannerPolicy::Reason;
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
  EXPECT_EQ(readToolsWants({{"HV_TOOLS_GPU", "1"}, {"HV_GPU3D_GUARD", "safe:noReport"}}),
            (davoz::ToolsWants{true, false, true, true}));
  EXPECT_EQ(readToolsWants({{"HV_GPU3D_GUARD", "safe:drivers"}}), (davoz::ToolsWants{true, false, false, false}));
}

}  // namespace
}  // namespace pivla::settings
