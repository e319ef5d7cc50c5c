// The GPU function's settings as the runner's environment gives them: each switch, its
// fallbacks, and the native panel size the host screen fills in.
#include <gtest/gtest.h>

#include <functional>

#include "vmm/display/virtiogpu/VirtioGPUSettings.h"

namespace davoz {
namespace {

TEST(VirtioGPUSettings, ReadsEachSwitchAndFallsBackOnUnusableText) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::function<void(const VirtioGPUSettings&)> check;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, [](const VirtioGPUSettings& s) { EXPECT_EQ(s, VirtioGPUSettings{}); }},
      {"compact in any case", {{"HV_GPU_LAYOUT", "COMPACT"}},
       [](const VirtioGPUSettings& s) { EXPECT_EQ(s.layout, VirtioPCILayout::compact); }},
      {"any other layout is qemu", {{"HV_GPU_LAYOUT", "compact "}},
       [](const VirtioGPUSettings& s) { EXPECT_EQ(s.layout, VirtioPCILayout::qemu); }},
      {"only 0 turns the boot decode off", {{"HV_GPU_BOOT_DECODE", "no"}},
       [](const VirtioGPUSettings& s) { EXPECT_TRUE(s.bootDecode); }},
      {"the switches that take exactly 1",
       {{"HV_GPU_BOOT_DECODE", "0"}, {"HV_GPU_BLOB", "1"}, {"HV_GPU_EARLY_CONFIG_IRQ", "1"}, {"HV_TRACE_VIRTIO", "1"}},
       [](const VirtioGPUSettings& s) {
         EXPECT_FALSE(s.bootDecode);
         EXPECT_TRUE(s.blob);
         EXPECT_TRUE(s.earlyConfigIRQ);
         EXPECT_TRUE(s.traceVirtio);
         EXPECT_TRUE(s.commandLog) << "the access trace logs the commands too";
       }},
      {"any other text leaves them off", {{"HV_GPU_BLOB", "yes"}, {"HV_GPU_EARLY_CONFIG_IRQ", "true"}},
       [](const VirtioGPUSettings& s) {
         EXPECT_FALSE(s.blob);
         EXPECT_FALSE(s.earlyConfigIRQ);
       }},
      {"a general trace logs the commands alone", {{"HV_TRACE", ""}},
       [](const VirtioGPUSettings& s) {
         EXPECT_TRUE(s.commandLog);
         EXPECT_FALSE(s.traceVirtio);
       }},
      {"a statistics window", {{"HV_GPU_STATS", "2.5"}},
       [](const VirtioGPUSettings& s) { EXPECT_EQ(s.statsInterval, 2.5); }},
      {"a statistics window with a leading blank is none", {{"HV_GPU_STATS", " 2"}},
       [](const VirtioGPUSettings& s) { EXPECT_EQ(s.statsInterval, 0); }},
      {"a statistics window with trailing text is none", {{"HV_GPU_STATS", "2s"}},
       [](const VirtioGPUSettings& s) { EXPECT_EQ(s.statsInterval, 0); }},
      {"a statistics window that is not a decimal number is none", {{"HV_GPU_STATS", "nan"}},
       [](const VirtioGPUSettings& s) { EXPECT_EQ(s.statsInterval, 0); }},
      {"a hexadecimal statistics window is none", {{"HV_GPU_STATS", "0x10"}},
       [](const VirtioGPUSettings& s) { EXPECT_EQ(s.statsInterval, 0); }},
      {"a native size", {{"HV_EDID_NATIVE", "3024X1964"}}, [](const VirtioGPUSettings& s) {
         EXPECT_TRUE(s.edidNativeGiven);
         EXPECT_EQ(s.edidNative, EDID::Size(3024, 1964));
       }},
      {"an unusable native size is given but none", {{"HV_EDID_NATIVE", ""}}, [](const VirtioGPUSettings& s) {
         EXPECT_TRUE(s.edidNativeGiven);
         EXPECT_FALSE(s.edidNative);
       }},
      {"the 3D layer's own settings travel inside", {{"HV_GPU3D", "1"}, {"HV_GPU3D_RENDERER", "Virgl"}},
       [](const VirtioGPUSettings& s) {
         EXPECT_TRUE(s.gpu3d.enabled);
         EXPECT_EQ(s.gpu3d.renderer, "virgl");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.check(VirtioGPUSettings::fromEnvironment(c.env));
  }
}

TEST(VirtioGPUSettings, TheHostScreenGivesTheNativeSizeOnlyWhenNoneIsNamed) {
  struct Case {
    std::map<std::string, std::string> env;
    EDID::Size host;
    std::optional<EDID::Size> native;
  } cases[] = {
      {{}, {3024, 1964}, EDID::Size(3024, 1964)},
      {{{"HV_EDID_NATIVE", "2560x1600"}}, {3024, 1964}, EDID::Size(2560, 1600)},
      {{{"HV_EDID_NATIVE", ""}}, {3024, 1964}, std::nullopt},  // an empty value counts as given
      {{}, {5120, 2880}, std::nullopt},                        // wider than an EDID timing
  };
  for (const auto& c : cases) {
    auto s = VirtioGPUSettings::fromEnvironment(c.env);
    s.useHostNativeSize(c.host);
    EXPECT_EQ(s.edidNative, c.native) << c.host.first << "x" << c.host.second;
    EXPECT_TRUE(s.edidNativeGiven);
    const auto again = s;
    s.useHostNativeSize({1280, 800});
    EXPECT_EQ(s, again) << "the first size stays";
  }
}

}  // namespace
}  // namespace davoz
