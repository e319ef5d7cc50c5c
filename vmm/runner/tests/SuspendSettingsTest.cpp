/*
 * Checks how the delay of the resume check is read: unreadable or absent text gives 20 seconds.
 */
#include "vmm/runner/SuspendSettings.h"

#include <gtest/gtest.h>

namespace davoz {
namespace {

TEST(SuspendSettings, ResumeCheckDelay) {
  EXPECT_EQ(SuspendSettings::resumeCheckDelayFromText(std::nullopt), 20);
  EXPECT_EQ(SuspendSettings::resumeCheckDelayFromText("abc"), 20);
  EXPECT_EQ(SuspendSettings::resumeCheckDelayFromText("2.5"), 2.5);
  // Zero and negative values switch the check off instead of running it at once.
  EXPECT_EQ(SuspendSettings::resumeCheckDelayFromText("0"), std::nullopt);
  EXPECT_EQ(SuspendSettings::resumeCheckDelayFromText("-1"), std::nullopt);
  EXPECT_EQ(SuspendSettings::resumeCheckDelayFromText("inf"), 86400)
      << "a check that would never come is made after a day";
}

}  // namespace
}  // namespace davoz
