// The agent bridge's settings as read from the runner's variables: the switches turn off only for
// exactly "0", the remote-desktop switch has a third state, and the texts the bridge uses as
// paths are absent when empty.
#include "pivla/settings/AgentSettings.h"

#include <gtest/gtest.h>

#include "core/library/ShareSettings.h"

namespace pivla {
namespace {

TEST(AgentSettingsTest, SwitchesAreOffOnlyForExactlyZeroAndTheWindowOnlyForOne) {
  struct Case {
    base::Environment env;
    bool window, clipboard, timeSync, hostCursor;
  };
  const Case cases[] = {
      {{}, false, true, true, true},
      {{{"HV_WINDOW", "1"}, {"HV_CLIPBOARD", "0"}, {"HV_TIMESYNC", "0"}, {"HV_HOST_CURSOR", "0"}},
       true, false, false, false},
      {{{"HV_WINDOW", "yes"}, {"HV_CLIPBOARD", "false"}, {"HV_TIMESYNC", " 0"}, {"HV_HOST_CURSOR", ""}},
       false, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.env));
    const auto s = AgentSettings::fromEnvironment(c.env, "/home/u");
    EXPECT_EQ(s.window, c.window);
    EXPECT_EQ(s.clipboard, c.clipboard);
    EXPECT_EQ(s.timeSync, c.timeSync);
    EXPECT_EQ(s.hostCursor, c.hostCursor);
  }
}

TEST(AgentSettingsTest, RemoteDesktopIsOnOffOrLeftToTheNetwork) {
  const std::pair<std::optional<std::string>, std::optional<bool>> cases[] = {
      {"1", true}, {"0", false}, {"yes", std::nullopt}, {"", std::nullopt}, {std::nullopt, std::nullopt}};
  for (const auto& [text, expected] : cases) {
    base::Environment env;
    if (text) env["HV_RDP"] = *text;
    EXPECT_EQ(AgentSettings::fromEnvironment(env, "/home/u").remoteDesktop, expected) << text.value_or("(unset)");
  }
}

TEST(AgentSettingsTest, EmptyTextsAreAbsentAndTheZoneLosesItsLeadingColon) {
  const auto empty = AgentSettings::fromEnvironment(
      {{"HV_BUNDLE", ""}, {"HV_ISO2", ""}, {"TZ", ""}, {"HV_RESOLUTION", ""}}, "/home/u");
  EXPECT_EQ(empty.bundlePath, std::nullopt);
  EXPECT_EQ(empty.setupISO, std::nullopt);
  EXPECT_EQ(empty.timeZone, std::nullopt);
  // The logon resolution gets the text as given.
  EXPECT_EQ(empty.resolution, "");

  const auto given = AgentSettings::fromEnvironment(
      {{"HV_BUNDLE", "/vm/A.kelto"}, {"HV_ISO2", "/vm/A.kelto/kelto-setup-d1.iso"}, {"TZ", ":Europe/Istanbul"}},
      "/home/u");
  EXPECT_EQ(given.bundlePath, "/vm/A.kelto");
  EXPECT_EQ(given.setupISO, "/vm/A.kelto/kelto-setup-d1.iso");
  EXPECT_EQ(given.timeZone, "Europe/Istanbul");
  EXPECT_EQ(AgentSettings::fromEnvironment({{"TZ", "UTC"}}, "/home/u").timeZone, "UTC");
}

TEST(AgentSettingsTest, SharesAndProfileFoldersResolveAgainstTheHomeAndVirtioFSZeroDropsTheFolders) {
  const base::Environment env{{"HV_SHARES", R"([{"name":"docs","path":"/srv/docs","readOnly":true}])"},
                              {"HV_SHARE_PROFILE", "desktop,documents"}};
  const auto s = AgentSettings::fromEnvironment(env, "/home/u");
  // The profile's home share first, then the listed ones, as the shared-folder device has them.
  std::vector<std::string> names;
  for (const auto& share : s.shares) names.push_back(share.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Home", "docs"}));
  EXPECT_EQ(s.shares, kelto::ShareSettings::shares(env, "/home/u"));
  EXPECT_EQ(s.shareProfile.homeDir, "/home/u");
  EXPECT_FALSE(s.shareProfile.folders.empty());

  auto off = env;
  off["HV_VIRTIOFS"] = "0";
  const auto without = AgentSettings::fromEnvironment(off, "/home/u");
  EXPECT_TRUE(without.shareProfile.folders.empty());
  EXPECT_EQ(without.shareProfile.homeDir, "/home/u");
  // Anything but exactly "0" keeps them.
  off["HV_VIRTIOFS"] = "false";
  EXPECT_EQ(AgentSettings::fromEnvironment(off, "/home/u").shareProfile.folders, s.shareProfile.folders);
}

}  // namespace
}  // namespace pivla
