/*
 * Runs a table of environments through GameModeSettings::fromEnvironment, which takes a map and
 * not the process environment, so the rows need no setup and cannot affect each other.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pivla/settings/GameModeSettings.h"

namespace pivla {
namespace {

TEST(GameModeSettingsTest, TheVMTheUSBSwitchAndTheGameDevicesAreReadOnce) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string vm;
    bool usb;
    // Three states: nullopt means that the environment decides nothing, which differs from an
    // explicit false.
    std::optional<bool> gameDevices;
  };
  // An empty HV_NAME is kept as an empty name, but an empty HV_BUNDLE counts as not set: with
  // HV_NAME "Oyun VM" beside it, the result is still "Oyun VM".
  const std::vector<Case> cases = {
      {{}, "DAVoz Guest", true, std::nullopt},
      {{{"HV_NAME", "Oyun VM"}}, "Oyun VM", true, std::nullopt},
      {{{"HV_NAME", ""}}, "", true, std::nullopt},
      {{{"HV_NAME", "Oyun VM"}, {"HV_BUNDLE", "/vms/Oyun.kelto"}}, "/vms/Oyun.kelto", true, std::nullopt},
      {{{"HV_NAME", "Oyun VM"}, {"HV_BUNDLE", ""}}, "Oyun VM", true, std::nullopt},
      {{{"HV_USB", "0"}}, "DAVoz Guest", false, std::nullopt},
      {{{"HV_USB", "1"}}, "DAVoz Guest", true, std::nullopt},
      {{{"HV_GAME_USB", "YES"}}, "DAVoz Guest", true, true},
      {{{"HV_GAME_USB", "off"}}, "DAVoz Guest", true, false},
      // Set but neither a yes nor a no word: the VM's preference decides.
      {{{"HV_GAME_USB", "belki"}}, "DAVoz Guest", true, std::nullopt},
      {{{"HV_GAME_USB", "2"}}, "DAVoz Guest", true, std::nullopt},
      {{{"HV_GAME_USB", ""}}, "DAVoz Guest", true, std::nullopt},
      {{{"HV_GAME_USB", " on"}}, "DAVoz Guest", true, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto s = GameModeSettings::fromEnvironment(c.env);
    SCOPED_TRACE(testing::PrintToString(c.env));
    EXPECT_EQ(s.vm, c.vm);
    EXPECT_EQ(s.usb, c.usb);
    EXPECT_EQ(s.gameDevices, c.gameDevices);
  }
}

}  // namespace
}  // namespace pivla
