#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "base/testing/ScratchDir.h"
#include "platform/power/PowerSources.h"

namespace power {
namespace {

// Writes a sysfs-like tree: supply name -> attribute -> value.
void writeTree(const std::string& root,
               const std::map<std::string, std::map<std::string, std::string>>& supplies,
               const std::string& profile = "") {
  std::filesystem::create_directories(root + "/class/power_supply");
  for (auto& [name, attrs] : supplies) {
    std::string dir = root + "/class/power_supply/" + name;
    std::filesystem::create_directories(dir);
    for (auto& [attr, value] : attrs) std::ofstream(dir + "/" + attr) << value << "\n";
  }
  if (!profile.empty()) {
    std::filesystem::create_directories(root + "/firmware/acpi");
    std::ofstream(root + "/firmware/acpi/platform_profile") << profile << "\n";
  }
}

TEST(PowerSources, LaptopOnBatteryIgnoringAMouseBattery) {
  base::testing::ScratchDir dir("power");
  writeTree(dir.path(),
            {{"AC", {{"type", "Mains"}, {"online", "0"}}},
             // Sorted first, so a scope check (not order) must keep it out.
             {"A-mouse", {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "5"}}},
             {"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"energy_now", "18000"},
                       {"energy_full", "50000"}}}},
            "low-power");
  auto info = copyPowerSourcesInfo(dir.path());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->providingType, kBatteryPower);
  ASSERT_EQ(info->sources.size(), 3u);
  EXPECT_EQ(info->sources[0].type, "Battery");
  EXPECT_EQ(info->sources[2].type, kInternalBattery);
  EXPECT_EQ(info->sources[2].currentCapacity, 18000);
  EXPECT_EQ(info->sources[2].maxCapacity, 50000);
  EXPECT_TRUE(isLowPowerModeEnabled(dir.path()));
}

TEST(PowerSources, LaptopOnACThroughUSB) {
  base::testing::ScratchDir dir("power");
  writeTree(dir.path(), {{"AC", {{"type", "Mains"}, {"online", "0"}}},
                         {"ucsi-source", {{"type", "USB"}, {"online", "1"}}},
                         {"BAT1", {{"type", "Battery"}, {"scope", "System"}, {"capacity", "80"},
                                   {"status", "Charging"}}}},
            "balanced");
  auto info = copyPowerSourcesInfo(dir.path());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->providingType, kACPower);
  EXPECT_EQ(info->sources[1].currentCapacity, 80);
  EXPECT_EQ(info->sources[1].maxCapacity, 100);
  EXPECT_FALSE(isLowPowerModeEnabled(dir.path()));
}

TEST(PowerSources, EmptyAndMissingTrees) {
  base::testing::ScratchDir dir("power");
  writeTree(dir.path(), {});
  auto info = copyPowerSourcesInfo(dir.path());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->providingType, kACPower);
  EXPECT_TRUE(info->sources.empty());
  EXPECT_FALSE(copyPowerSourcesInfo(dir / "nowhere"));
  EXPECT_FALSE(isLowPowerModeEnabled(dir / "nowhere"));
}

}  // namespace
}  // namespace power
