#include "vmm/display/VDisplayStats.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace davoz {
namespace {

TEST(VDisplayStats, OnlyExactlyOneSwitchesStatisticsOn) {
  EXPECT_TRUE(VDisplayStats::parseEnabled("1"));
  for (const char* v : {"yes", "true", "", "01", "1 "}) EXPECT_FALSE(VDisplayStats::parseEnabled(v)) << v;
  EXPECT_FALSE(VDisplayStats::parseEnabled(nullptr));
}

TEST(VDisplayStats, ABurstIsMeasuredFromItsFirstEvent) {
  VDisplayStats::takePendingInput();
  VDisplayStats::notePendingInput(1'000'000'000);
  VDisplayStats::notePendingInput(1'500'000'000);  // 0.5 s later: the first stamp stays
  EXPECT_EQ(VDisplayStats::takePendingInput(), 1'000'000'000u);
  EXPECT_EQ(VDisplayStats::takePendingInput(), 0u);
  VDisplayStats::notePendingInput(1'000'000'000);
  VDisplayStats::notePendingInput(2'000'000'000);  // exactly 1 s: still kept
  VDisplayStats::notePendingInput(2'000'000'001);  // more than 1 s older: replaced
  EXPECT_EQ(VDisplayStats::takePendingInput(), 2'000'000'001u);
}

// ctest runs every test in its own process, so the switch is read after setenv here.
TEST(VDisplayStats, NoteInputStampsOnlyWhenSwitchedOn) {
  ::setenv("HV_VDISPLAY_STATS", "1", 1);
  if (!VDisplayStats::enabled()) GTEST_SKIP() << "the switch was read earlier in this process";
  VDisplayStats::takePendingInput();
  VDisplayStats::noteInput(42);
  EXPECT_EQ(VDisplayStats::takePendingInput(), 42u);
  VDisplayStats::noteInput();
  EXPECT_GT(VDisplayStats::takePendingInput(), 0u);
}

}  // namespace
}  // namespace davoz
