/*
 * Checks three readers that turn an environment map into settings: suspend and resume, the battery
 * saver policy, and the boot splash. The first two are compared directly with expected values,
 * while the splash setting goes on to BootSplashPolicy::enabled with a disk probe supplied by the
 * test, so reader and decision are covered as one. The readers differ in how strictly they take
 * text, and the tables record those differences. Only the splash test carries state across its
 * rows, in a count of probe calls.
 */
#include "pivla/settings/RunSettings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>

namespace pivla::settings {
namespace {

using davoz::BatterySaverPolicy;
using davoz::SuspendSettings;
using Mode = davoz::BatterySaverMode;

TEST(RunSettingsSuspend, ReadsEachSwitch) {
  const auto none = readSuspendSettings({});
  EXPECT_EQ(none, SuspendSettings{});
  EXPECT_FALSE(none.disk);
  EXPECT_EQ(none.linkPulse, SuspendSettings::LinkPulse::withoutAgent);
  // resumeCheckDelay is optional, so comparing it with 20 also fails when it holds no value.
  EXPECT_EQ(none.resumeCheckDelay, 20);

  const auto s = readSuspendSettings({{"HV_BUNDLE", "/vms/W.vm"},
                                                   {"HV_DISK", "/vms/W.vm/disk.img"},
                                                   {"HV_DISK_RO", "1"},
                                                   {"HV_GPU", "0"},
                                                   {"HV_DISPLAY", "1920x1080"},
                                                   {"HV_DISPOSABLE", "1"},
                                                   {"HV_KEEP_SUSPEND", "1"},
                                                   {"HV_RESUME", "/vms/W.vm/suspend.vmstate"},
                                                   {"HV_RESUME_LINK_PULSE", "1"},
                                                   {"HV_RESUME_CHECK_SEC", "2.5"}});
  EXPECT_EQ(s.bundle, "/vms/W.vm");
  EXPECT_EQ(s.disk, "/vms/W.vm/disk.img");
  EXPECT_TRUE(s.diskReadOnly);
  EXPECT_EQ(s.gpu, "0");
  EXPECT_EQ(s.display, "1920x1080");
  EXPECT_TRUE(s.disposable);
  EXPECT_TRUE(s.keepImage);
  EXPECT_EQ(s.resume, "/vms/W.vm/suspend.vmstate");
  EXPECT_EQ(s.linkPulse, SuspendSettings::LinkPulse::always);
  EXPECT_EQ(s.resumeCheckDelay, 2.5);
}

TEST(RunSettingsSuspend, OnlyExactSwitchValuesCount) {
  using P = SuspendSettings::LinkPulse;
  // The text "0" separates the rules: the two plain switches stay off, disposable turns on because
  // the text is not empty, and the link pulse becomes never. The pulse has three outcomes, so
  // "true" is neither on nor off for it and leaves the default, withoutAgent.
  const std::tuple<const char*, const char*, bool, bool, P> cases[] = {
      // HV_DISK_RO / HV_KEEP_SUSPEND / HV_RESUME_LINK_PULSE share the text; HV_DISPOSABLE is any
      // text that is not empty.
      {"1", "1", true, true, P::always},
      {"0", "0", false, true, P::never},
      {"true", "true", false, true, P::withoutAgent},
      {"", "", false, false, P::withoutAgent},
      {"yes", "yes", false, true, P::withoutAgent},
  };
  for (const auto& [text, disposable, on, isDisposable, pulse] : cases) {
    const auto s = readSuspendSettings({{"HV_DISK_RO", text},
                                                     {"HV_KEEP_SUSPEND", text},
                                                     {"HV_RESUME_LINK_PULSE", text},
                                                     {"HV_DISPOSABLE", disposable}});
    EXPECT_EQ(s.diskReadOnly, on) << text;
    EXPECT_EQ(s.keepImage, on) << text;
    EXPECT_EQ(s.disposable, isDisposable) << text;
    EXPECT_EQ(s.linkPulse, pulse) << text;
  }
}

TEST(RunSettingsSuspend, ResumeCheckDelayIsReadFromItsVariable) {
  // Zero is a real choice that leaves the delay without a value, whereas text that is not a number
  // falls back to 20; the two results must stay distinct.
  EXPECT_EQ(readSuspendSettings({{"HV_RESUME_CHECK_SEC", "0"}}).resumeCheckDelay, std::nullopt);
  EXPECT_EQ(readSuspendSettings({{"HV_RESUME_CHECK_SEC", "abc"}}).resumeCheckDelay, 20);
}

TEST(RunSettingsBatterySaver, PolicyFromEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    BatterySaverPolicy want;
  };
  // Arguments are mode, duty, frame rate and threshold; those left out take the constructor's
  // defaults. Numbers out of range are clamped for duty (5 gives 10, 150 gives 100) and frame rate
  // (2 gives 5, 240 gives 120), but a threshold of 0 or 100 is dropped. Spaces are accepted around
  // the mode and before the threshold, yet " 40" as a duty is unusable and gives 60.
  const Case cases[] = {
      {{}, BatterySaverPolicy(Mode::off, 60, 30, std::nullopt)},
      {{{"HV_BATTERY_SAVER", " AUTO\t"}}, BatterySaverPolicy(Mode::auto_)},
      {{{"HV_BATTERY_SAVER", "on"}}, BatterySaverPolicy(Mode::always)},
      {{{"HV_BATTERY_SAVER", "True"}}, BatterySaverPolicy(Mode::always)},
      {{{"HV_BATTERY_SAVER", "yes"}}, BatterySaverPolicy(Mode::off)},
      {{{"HV_BATTERY_DUTY", "5"}}, BatterySaverPolicy(Mode::off, 10)},
      {{{"HV_BATTERY_DUTY", "150"}}, BatterySaverPolicy(Mode::off, 100)},
      {{{"HV_BATTERY_DUTY", " 40"}}, BatterySaverPolicy(Mode::off, 60)},
      {{{"HV_BATTERY_DUTY", "+40"}}, BatterySaverPolicy(Mode::off, 40)},
      {{{"HV_BATTERY_DUTY", "+-40"}}, BatterySaverPolicy(Mode::off, 60)},
      {{{"HV_BATTERY_FPS", "2"}}, BatterySaverPolicy(Mode::off, 60, 5)},
      {{{"HV_BATTERY_FPS", "240"}}, BatterySaverPolicy(Mode::off, 60, 120)},
      {{{"HV_BATTERY_THRESHOLD", "20"}}, BatterySaverPolicy(Mode::off, 60, 30, 20)},
      {{{"HV_BATTERY_THRESHOLD", " 20%"}}, BatterySaverPolicy(Mode::off, 60, 30, 20)},
      {{{"HV_BATTERY_THRESHOLD", "%20"}}, BatterySaverPolicy(Mode::off, 60, 30, 20)},
      {{{"HV_BATTERY_THRESHOLD", "0"}}, BatterySaverPolicy(Mode::off)},
      {{{"HV_BATTERY_THRESHOLD", "100"}}, BatterySaverPolicy(Mode::off)},
      {{{"HV_BATTERY_THRESHOLD", "abc"}}, BatterySaverPolicy(Mode::off)},
  };
  for (const auto& c : cases) {
    auto got = readBatterySaverPolicy(c.env);
    // begin() must not be dereferenced on an empty map, hence the check for the row with no
    // variables.
    EXPECT_EQ(got, c.want) << (c.env.empty() ? "" : c.env.begin()->first + "=" + c.env.begin()->second);
  }
}

TEST(RunSettingsBootSplash, EnabledBySettingsReadFromTheEnvironment) {
  int asked = 0;
  // Answers from the path alone, without opening a file, and counts its calls so the test can tell
  // how often the policy consults the disk.
  auto disk = [&](const std::string& path) {
    ++asked;
    return path == "/vm/partitioned.img";
  };
  struct Case {
    base::Environment env;
    bool want;
  };
  // HV_SPLASH wins when it is 0 or 1; "yes" decides nothing and leaves HV_BOOT_SPLASH to turn the
  // splash off. With neither switch set, an ISO plus a named disk makes the answer follow the
  // probe: blank.img gives false, partitioned.img gives true. An empty HV_DISK counts as no disk.
  const Case cases[] = {
      {{}, true},
      {{{"HV_SPLASH", "1"}, {"HV_BOOT_SPLASH", "0"}}, true},
      {{{"HV_SPLASH", "0"}}, false},
      {{{"HV_BOOT_SPLASH", "0"}}, false},
      {{{"HV_SPLASH", "yes"}, {"HV_BOOT_SPLASH", "0"}}, false},
      {{{"HV_SPLASH", "0"}, {"HV_ISO", "/i.iso"}, {"HV_DISK", "/vm/partitioned.img"}}, false},
      {{{"HV_ISO", "/i.iso"}, {"HV_DISK", ""}}, true},
      {{{"HV_ISO", "/i.iso"}, {"HV_DISK", "/vm/blank.img"}}, false},
      {{{"HV_ISO", "/i.iso"}, {"HV_DISK", "/vm/partitioned.img"}}, true},
      {{{"HV_DISK", "/vm/blank.img"}}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(davoz::BootSplashPolicy::enabled(readBootSplashSetting(c.env), disk), c.want);
  }
  // The two calls belong to the rows with an ISO, a named disk and no switch. HV_SPLASH=0 settles
  // its row without a probe even though both paths are set, and a disk without an ISO is not
  // probed either. Another row that needs the probe must raise this number.
  EXPECT_EQ(asked, 2);
}

}  // namespace
}  // namespace pivla::settings
