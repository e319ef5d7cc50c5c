/*
 * Checks how a map of HV_ variables becomes a MonitorSettings value through readMonitorSettings.
 * Each case passes its own map, so the cases share no state and can run in any order. The first
 * test pins the defaults, and the second works from them: it puts the field under test back to its
 * default and expects the whole struct to match an untouched one. The last covers settings that
 * are parsed or chosen by word, where range limits and unit conversion matter.
 */
#include "pivla/settings/MachineSettings.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace pivla::settings {
namespace {

using davoz::MonitorSettings;
using Env = base::Environment;

TEST(MachineSettingsTest, NothingSetGivesTheDefaults) {
  const MonitorSettings s = readMonitorSettings({});
  // This equality alone could still hold if a member's default changed, since both sides could
  // move together; the literal values below are what catch such a change.
  EXPECT_EQ(s, MonitorSettings{});
  EXPECT_FALSE(s.trace || s.traceVirtio || s.tracePCIMiss || s.mmioLog || s.exitStats || s.perf ||
               s.sample || s.wfiLegacy || s.framebufferAlways || s.vcpuTurns);
  EXPECT_TRUE(s.spiRetrigger && s.serialNoInterrupt && s.pointerMap && s.msix && s.pmu);
  EXPECT_EQ(s.dumpAddress, std::nullopt);
  EXPECT_EQ(s.vcpuQoS, MonitorSettings::VCPUQoS::userInteractive);
  EXPECT_EQ(s.kickMaxMicros, 100'000u);
  EXPECT_EQ(s.wfiSpinNanos, 0u);
  EXPECT_EQ(s.wfiPollNanos, 1'000'000u);
}

// Each switch under its own name: a switch that is on with "1" stays off for any other text, one
// that is on by default goes off only with "0", and HV_TRACE counts when present at all. No other
// field moves.
TEST(MachineSettingsTest, EachSwitchFollowsItsOwnVariable) {
  struct Case {
    const char* name;
    const char* value;
    // A pointer to member lets one loop read and reset whichever switch the row names, so a new
    // bool switch needs only new rows.
    bool MonitorSettings::*field;
    bool expected;
  };
  using M = MonitorSettings;
  // A row that expects the opposite of the default ties a variable to its field. A row that
  // expects the default, such as HV_PERF="11", shows only that the text is ignored, and would pass
  // even if the variable were never read. A new switch therefore needs at least one row of the
  // first kind.
  const Case cases[] = {
      {"HV_TRACE", "", &M::trace, true},
      {"HV_TRACE", "0", &M::trace, true},
      {"HV_TRACE_VIRTIO", "1", &M::traceVirtio, true},
      {"HV_TRACE_VIRTIO", "yes", &M::traceVirtio, false},
      {"HV_TRACE_PCIMISS", "1", &M::tracePCIMiss, true},
      {"HV_MMIOLOG", "1", &M::mmioLog, true},
      {"HV_EXITSTATS", "1", &M::exitStats, true},
      {"HV_EXITSTATS", "true", &M::exitStats, false},
      {"HV_PERF", "1", &M::perf, true},
      {"HV_PERF", " 1", &M::perf, false},
      {"HV_PERF", "0", &M::perf, false},
      {"HV_PERF", "", &M::perf, false},
      {"HV_PERF", "true", &M::perf, false},
      {"HV_PERF", "11", &M::perf, false},
      {"HV_SAMPLE", "1", &M::sample, true},
      {"HV_WFI_LEGACY", "1", &M::wfiLegacy, true},
      {"HV_FB_ALWAYS", "1", &M::framebufferAlways, true},
      {"HV_FB_ALWAYS", "0", &M::framebufferAlways, false},
      {"HV_FB_ALWAYS", "yes", &M::framebufferAlways, false},
      {"HV_VCPU_TURNS", "1", &M::vcpuTurns, true},
      {"HV_SPI_RETRIGGER", "0", &M::spiRetrigger, false},
      {"HV_SPI_RETRIGGER", "off", &M::spiRetrigger, true},
      {"HV_SERIAL_NOINT", "0", &M::serialNoInterrupt, false},
      {"HV_SERIAL_NOINT", "1", &M::serialNoInterrupt, true},
      {"HV_POINTER_MAP", "0", &M::pointerMap, false},
      {"HV_POINTER_MAP", "no", &M::pointerMap, true},
      {"HV_POINTER_MAP", "false", &M::pointerMap, true},
      {"HV_POINTER_MAP", "", &M::pointerMap, true},
      {"HV_POINTER_MAP", " 0", &M::pointerMap, true},
      {"HV_MSIX", "0", &M::msix, false},
      {"HV_PMU", "0", &M::pmu, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=\"" + c.value + "\"");
    MonitorSettings s = readMonitorSettings(Env{{c.name, c.value}});
    EXPECT_EQ(s.*c.field, c.expected);
    // Undoes the one expected change so that the comparison below covers the other fields. With
    // HV_MSIX="0", msix goes from false back to true, and any difference left means the variable
    // also touched something else.
    s.*c.field = MonitorSettings{}.*c.field;
    EXPECT_EQ(s, MonitorSettings{});
  }
}

TEST(MachineSettingsTest, NumbersAndChoices) {
  struct Case {
    Env env;
    std::function<bool(const MonitorSettings&)> holds;
    const char* what;
  };
  using QoS = MonitorSettings::VCPUQoS;
  // Limits hold in the stored unit: HV_KICK_MS=5000 would be 5'000'000 microseconds and is held to
  // 1'000'000, while HV_WFI_POLL_US=10 would be 10'000 nanoseconds and is raised to 50'000.
  // HV_DUMP is hex with or without 0x, and trailing text voids the whole value instead of leaving
  // 0x12. An unknown QoS word gives the default, userInteractive.
  const Case cases[] = {
      {{{"HV_DUMP", "4000a0"}}, [](const MonitorSettings& s) { return s.dumpAddress == 0x4000a0u; }, "hex dump address"},
      {{{"HV_DUMP", "0x10"}}, [](const MonitorSettings& s) { return s.dumpAddress == 0x10u; }, "0x prefix"},
      {{{"HV_DUMP", "12zz"}}, [](const MonitorSettings& s) { return !s.dumpAddress; }, "trailing text"},
      {{{"HV_DUMP", ""}}, [](const MonitorSettings& s) { return !s.dumpAddress; }, "empty dump"},
      {{{"HV_VCPU_QOS", "off"}}, [](const MonitorSettings& s) { return s.vcpuQoS == QoS::none; }, "qos off"},
      {{{"HV_VCPU_QOS", "0"}}, [](const MonitorSettings& s) { return s.vcpuQoS == QoS::none; }, "qos 0"},
      {{{"HV_VCPU_QOS", "none"}}, [](const MonitorSettings& s) { return s.vcpuQoS == QoS::none; }, "qos none"},
      {{{"HV_VCPU_QOS", "ini"}}, [](const MonitorSettings& s) { return s.vcpuQoS == QoS::userInitiated; }, "qos ini"},
      {{{"HV_VCPU_QOS", "fast"}}, [](const MonitorSettings& s) { return s.vcpuQoS == QoS::userInteractive; }, "qos other"},
      {{{"HV_KICK_MS", "20"}}, [](const MonitorSettings& s) { return s.kickMaxMicros == 20'000u; }, "kick"},
      {{{"HV_KICK_MS", "5000"}}, [](const MonitorSettings& s) { return s.kickMaxMicros == 1'000'000u; }, "kick clamped"},
      {{{"HV_EXITSTATS_SEC", "0.5"}}, [](const MonitorSettings& s) { return s.exitStatsPeriod == 0.5; }, "period"},
      {{{"HV_WFI_SPIN_US", "7"}}, [](const MonitorSettings& s) { return s.wfiSpinNanos == 7'000u; }, "spin"},
      {{{"HV_WFI_POLL_US", "10"}}, [](const MonitorSettings& s) { return s.wfiPollNanos == 50'000u; }, "poll clamped"},
  };
  // The predicate hides the actual value, so a failure is identified by the row's label; keep the
  // labels distinct.
  for (const auto& c : cases) EXPECT_TRUE(c.holds(readMonitorSettings(c.env))) << c.what;
}

}  // namespace
}  // namespace pivla::settings
