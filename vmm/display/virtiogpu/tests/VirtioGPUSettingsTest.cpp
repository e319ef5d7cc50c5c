// The GPU function's settings: the native panel size the host screen fills in.
#include <gtest/gtest.h>

#include <functional>

#include "vmm/display/virtiogpu/VirtioGPUSettings.h"

namespace davoz {
namespace {

TEST(VirtioGPUSettings, TheHostScreenGivesTheNativeSizeOnlyWhenNoneIsNamed) {
  struct Case {
    bool given;                         // HV_EDID_NATIVE is set
    std::optional<EDID::Size> named;    // and names this size
    EDID::Size host;
    std::optional<EDID::Size> native;
  } cases[] = {
      {false, std::nullopt, {3024, 1964}, EDID::Size(3024, 1964)},
      {true, EDID::Size(2560, 1600), {3024, 1964}, EDID::Size(2560, 1600)},
      {true, std::nullopt, {3024, 1964}, std::nullopt},  // an unusable value counts as given
      {false, std::nullopt, {5120, 2880}, std::nullopt},  // wider than an EDID timing
  };
  for (const auto& c : cases) {
    VirtioGPUSettings s;
    s.edidNativeGiven = c.given;
    s.edidNative = c.named;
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
