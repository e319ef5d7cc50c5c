// The EDID native size taken from the host screen, and the clamp of the shutdown limit.
#include <gtest/gtest.h>

#include <cmath>

#include "pivla/control/NativeDisplay.h"
#include "pivla/ExitPath.h"

namespace pivla {
namespace {

TEST(NativeDisplayTest, TheHostScreenSizeFillsOnlyAnAbsentSetting) {
  std::map<std::string, std::string> env;
  applyNativeDisplaySize(env, std::nullopt);
  EXPECT_FALSE(env.count("HV_EDID_NATIVE")) << "unknown size";
  applyNativeDisplaySize(env, std::pair(3024, 1964));
  EXPECT_EQ(env["HV_EDID_NATIVE"], "3024x1964");
  applyNativeDisplaySize(env, std::pair(1920, 1080));
  EXPECT_EQ(env["HV_EDID_NATIVE"], "3024x1964") << "never overwritten";
  std::map<std::string, std::string> empty{{"HV_EDID_NATIVE", ""}};
  applyNativeDisplaySize(empty, std::pair(1920, 1080));
  EXPECT_EQ(empty["HV_EDID_NATIVE"], "") << "present though empty";
}

TEST(NativeDisplayTest, TheLongestShutdownLimitIsLoggedAsAWeekInWholeSeconds) {
  EXPECT_EQ(wholeSeconds(maxShutdownTimeoutSeconds), 604800);
}

}  // namespace
}  // namespace pivla
