#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing/ScratchDir.h"
#include "platform/power/PowerChangeMonitor.h"
#include "platform/runloop/TestLoop.h"

namespace power {
namespace {

void put(const std::string& path, const std::string& value) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << value << "\n";
}

TEST(PowerChangeMonitor, ReportsOnlyChangesAndStopsWhenDestroyed) {
  runloop::TestLoop loop;
  base::testing::ScratchDir dir("power-monitor");
  const std::string supplies = dir.path() + "/class/power_supply";
  const std::string profile = dir.path() + "/firmware/acpi/platform_profile";
  put(supplies + "/AC/type", "Mains");
  put(supplies + "/AC/online", "1");
  put(supplies + "/BAT0/type", "Battery");
  put(supplies + "/BAT0/capacity", "80");
  put(profile, "balanced");

  int sources = 0, lowPower = 0;
  auto monitor = std::make_unique<PowerChangeMonitor>(
      runloop::DispatchQueue::main(),
      PowerChangeMonitor::Handlers{[&] { ++sources; }, [&] { ++lowPower; }}, dir.path(), 2.0);

  // The state at start is the baseline, and an unchanged tree says nothing.
  loop.advance(4.5);
  EXPECT_EQ(sources, 0);
  EXPECT_EQ(lowPower, 0);

  // Unplugged: one report at the next poll, not before.
  put(supplies + "/AC/online", "0");
  loop.advance(1.0);
  EXPECT_EQ(sources, 0);
  loop.advance(1.0);
  EXPECT_EQ(sources, 1);
  loop.advance(4.0);
  EXPECT_EQ(sources, 1);

  // A charge change is a power-source change; the profile is the low-power mode's own.
  put(supplies + "/BAT0/capacity", "79");
  put(profile, "low-power");
  loop.advance(2.0);
  EXPECT_EQ(sources, 2);
  EXPECT_EQ(lowPower, 1);

  monitor.reset();
  put(profile, "balanced");
  put(supplies + "/AC/online", "1");
  loop.advance(6.0);
  EXPECT_EQ(sources, 2);
  EXPECT_EQ(lowPower, 1);
}

TEST(PowerChangeMonitor, AHandlerMayDestroyTheMonitor) {
  runloop::TestLoop loop;
  base::testing::ScratchDir dir("power-monitor");
  put(dir.path() + "/firmware/acpi/platform_profile", "balanced");
  std::unique_ptr<PowerChangeMonitor> monitor;
  int calls = 0;
  monitor = std::make_unique<PowerChangeMonitor>(
      runloop::DispatchQueue::main(),
      PowerChangeMonitor::Handlers{nullptr, [&] {
                                     ++calls;
                                     monitor.reset();
                                   }},
      dir.path(), 1.0);
  put(dir.path() + "/firmware/acpi/platform_profile", "low-power");
  loop.advance(1.0);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(monitor);
  put(dir.path() + "/firmware/acpi/platform_profile", "balanced");
  loop.advance(3.0);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace power
