#include "vmm/runner/SuspendSettings.h"

#include <gtest/gtest.h>

namespace davoz {
namespace {

TEST(SuspendSettings, ReadsEachSwitch) {
  const auto none = SuspendSettings::fromEnvironment({});
  EXPECT_EQ(none, SuspendSettings{});
  EXPECT_FALSE(none.disk);
  EXPECT_EQ(none.linkPulse, SuspendSettings::LinkPulse::withoutAgent);
  EXPECT_EQ(none.resumeCheckDelay, 20);

  const auto s = SuspendSettings::fromEnvironment({{"HV_BUNDLE", "/vms/W.vm"},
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

TEST(SuspendSettings, OnlyExactSwitchValuesCount) {
  using P = SuspendSettings::LinkPulse;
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
    const auto s = SuspendSettings::fromEnvironment({{"HV_DISK_RO", text},
                                                     {"HV_KEEP_SUSPEND", text},
                                                     {"HV_RESUME_LINK_PULSE", text},
                                                     {"HV_DISPOSABLE", disposable}});
    EXPECT_EQ(s.diskReadOnly, on) << text;
    EXPECT_EQ(s.keepImage, on) << text;
    EXPECT_EQ(s.disposable, isDisposable) << text;
    EXPECT_EQ(s.linkPulse, pulse) << text;
  }
}

TEST(SuspendSettings, ResumeCheckDelay) {
  EXPECT_EQ(SuspendSettings::resumeCheckDelayFromText(std::nullopt), 20);
  EXPECT_EQ(SuspendSettings::resumeCheckDelayFromText("abc"), 20);
  EXPECT_EQ(SuspendSettings::resumeCheckDelayFromText("2.5"), 2.5);
  EXPECT_EQ(SuspendSettings::resumeCheckDelayFromText("0"), std::nullopt);
  EXPECT_EQ(SuspendSettings::resumeCheckDelayFromText("-1"), std::nullopt);
  EXPECT_EQ(SuspendSettings::resumeCheckDelayFromText("inf"), 86400)
      << "a check that would never come is made after a day";
  EXPECT_EQ(SuspendSettings::fromEnvironment({{"HV_RESUME_CHECK_SEC", "0"}}).resumeCheckDelay, std::nullopt);
}

}  // namespace
}  // namespace davoz
