// The EDID native size taken from the host screen, and the clamp of the shutdown limit.
#include <gtest/gtest.h>

#include <cmath>

#include "pivla/control/NativeDisplay.h"
#include "pivla/settings/BoardSettings.h"
#include "pivla/ProcessExit.h"

namespace pivla {
namespace {

// Checks that a host screen size is written only when it is known and no native size has been
// given, whether by a setting or by an earlier fill.
TEST(NativeDisplayTest, TheHostScreenSizeFillsOnlyAnAbsentSetting) {
  davoz::VirtioGPUSettings gpu;
  applyNativeDisplaySize(gpu, std::nullopt);
  EXPECT_FALSE(gpu.edidNativeGiven) << "unknown size";
  applyNativeDisplaySize(gpu, std::pair(3024, 1964));
  EXPECT_EQ(gpu.edidNative, std::pair(3024, 1964));
  applyNativeDisplaySize(gpu, std::pair(1920, 1080));
  EXPECT_EQ(gpu.edidNative, std::pair(3024, 1964)) << "never overwritten";
  // An empty value still counts as given, so 1920 by 1080 is not filled in and edidNative stays
  // unset.
  auto empty = pivla::settings::readVirtioGPUSettings({{"HV_EDID_NATIVE", ""}});
  applyNativeDisplaySize(empty, std::pair(1920, 1080));
  EXPECT_FALSE(empty.edidNative) << "present though empty";
}

TEST(NativeDisplayTest, TheLongestShutdownLimitIsLoggedAsAWeekInWholeSeconds) {
  // Seven days of 86,400 seconds make 604,800.
  EXPECT_EQ(wholeSeconds(maxShutdownTimeoutSeconds), 604800);
}

}  // namespace
}  // namespace pivla
