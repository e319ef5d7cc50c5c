/*
 * Pins down how a variable map and a home folder become IntegrationSettings, and how helpersFolder
 * then picks a directory. The first test fixes the values that an empty environment gives. The
 * table test takes such an empty parse as its baseline, edits a copy for each row and compares
 * whole objects, so a variable that also reaches a second compared field fails its row.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "pivla/settings/IntegrationSettings.h"

namespace pivla {
namespace {

using Env = std::map<std::string, std::string>;

TEST(IntegrationSettingsTest, AnEmptyEnvironmentGivesTheHomeFoldersAndNoOverrides) {
  // The home folder is passed with a trailing slash, yet the request folder below is expected with
  // a single one, so the joining has to absorb it.
  const auto s = IntegrationSettings::fromEnvironment({}, "/home/u/");
  EXPECT_EQ(s.notifications, davoz::GuestIntegrationSetting::coherenceOnly);
  EXPECT_EQ(s.tray, davoz::GuestIntegrationSetting::coherenceOnly);
  EXPECT_EQ(s.appShims, std::nullopt);
  EXPECT_FALSE(s.appShimRootGiven);
  // With start position 0, rfind can match only at index 0, which makes this a prefix check; the
  // rest of the folder is left open.
  EXPECT_EQ(s.appShimRoot.rfind("/home/u", 0), 0u) << s.appShimRoot;
  EXPECT_EQ(s.exeRequestDir, "/home/u/Library/Application Support/kelto/exe-run");
  EXPECT_TRUE(s.exeHandler);
  EXPECT_EQ(s.helpersDir, std::nullopt);
  EXPECT_TRUE(s.shares.empty());
}

// Each variable reaches its own field, and only that one.
TEST(IntegrationSettingsTest, EachVariableSetsItsField) {
  const IntegrationSettings none = IntegrationSettings::fromEnvironment({}, "/home/u");
  struct Case {
    Env env;
    // Edits a copy of the baseline into the expected result. An empty body means that the variable
    // must change nothing, as with HV_APP_SHIMS=evet.
    std::function<void(IntegrationSettings&)> expect;
  };
  const std::vector<Case> cases = {
      {{{"HV_GUEST_NOTIFICATIONS", "Never"}},
       [](auto& s) { s.notifications = davoz::GuestIntegrationSetting::never; }},
      {{{"HV_GUEST_SYSTRAY", "1"}}, [](auto& s) { s.tray = davoz::GuestIntegrationSetting::always; }},
      {{{"HV_APP_SHIMS", "0"}}, [](auto& s) { s.appShims = false; }},
      {{{"HV_APP_SHIMS", "evet"}}, [](auto&) {}},
      {{{"HV_APP_SHIMS_DIR", "/srv/shims"}}, [](auto& s) {
         s.appShimRoot = "/srv/shims";
         s.appShimRootGiven = true;
       }},
      // A relative folder is not used, yet it still keeps the legacy folder alone.
      {{{"HV_APP_SHIMS_DIR", "shims"}}, [](auto& s) { s.appShimRootGiven = true; }},
      {{{"KELTO_WINAPP", "/opt/winapp"}}, [](auto& s) { s.launcher = "/opt/winapp"; }},
      {{{"KELTO_CONTROL_APP", "/opt/T.app"}}, [](auto& s) { s.controlApp = "/opt/T.app"; }},
      {{{"HV_HELPERS_DIR", "/opt/helpers"}}, [](auto& s) { s.helpersDir = "/opt/helpers"; }},
      {{{"HV_HELPERS_DIR", ""}}, [](auto&) {}},
      {{{"HV_EXE_REQUEST_DIR", "/tmp/exe"}}, [](auto& s) { s.exeRequestDir = "/tmp/exe"; }},
      {{{"HV_EXE_REQUEST_DIR", ""}}, [](auto&) {}},
      {{{"HV_EXE_HANDLER", "0"}}, [](auto& s) { s.exeHandler = false; }},
      {{{"HV_EXE_HANDLER", "1"}}, [](auto&) {}},
      {{{"KELTO_EXE_HANDLER", "/opt/exe"}}, [](auto& s) { s.exeHandlerBinary = "/opt/exe"; }},
      {{{"HV_EXE_HANDLER_DIR", "/Apps"}}, [](auto& s) { s.exeHandlerDir = "/Apps"; }},
  };
  for (const auto& c : cases) {
    IntegrationSettings want = none;
    c.expect(want);
    // The message reads env.begin(), so each row needs at least one variable.
    EXPECT_EQ(IntegrationSettings::fromEnvironment(c.env, "/home/u"), want) << c.env.begin()->first << "="
                                                                              << c.env.begin()->second;
  }
}

// Without an override the result is the folder that holds the runner's binary:
// /opt/kelto/bin/pivla gives /opt/kelto/bin.
TEST(IntegrationSettingsTest, TheHelpersFolderOverrideWinsOverTheRunnersOwn) {
  IntegrationSettings s;
  EXPECT_EQ(s.helpersFolder("/opt/kelto/bin/pivla"), std::filesystem::path("/opt/kelto/bin"));
  s.helpersDir = "/srv/helpers";
  EXPECT_EQ(s.helpersFolder("/opt/kelto/bin/pivla"), std::filesystem::path("/srv/helpers"));
}

}  // namespace
}  // namespace pivla
