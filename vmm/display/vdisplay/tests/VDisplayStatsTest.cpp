/*
 * Checks the display statistics by feeding them made-up timestamps in nanoseconds and comparing
 * the log lines that come out. Presents go in through record(), which closes a window once its
 * interval has passed and then writes a summary line. Input stamps wait in the object until
 * takePendingInput() hands them over and clears them, and 0 stands for no input. The parsers for
 * the settings are tested on their own.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "vmm/display/vdisplay/VDisplayStats.h"
#include "vmm/display/vdisplay/tests/Millis.h"
#include "vmm/display/vdisplay/VDisplayStatsSettings.h"

namespace davoz {
namespace {

using vdisplaytest::ms;
const VDisplayPCI::Mode kHD{1920, 1080, 7680, VDisplayPCI::formatXR24, 0};

// The whole string has to be a plain decimal number, so spaces, hex, nan and inf fall back to 1.0.
// Numbers below 0.1 are raised to 0.1, and one too large for a double is capped at 86400.
TEST(VDisplayStats, IntervalParsing) {
  struct Case {
    const char* value;
    double seconds;
  } cases[] = {{nullptr, 1.0}, {"0.02", 0.1}, {"2.5", 2.5}, {"abc", 1.0}, {" 2", 1.0},
               {"2 ", 1.0},    {"", 1.0},     {"nan", 1.0}, {"-3", 0.1}, {"0x2", 1.0},
               {"inf", 1.0},   {"1e1", 10.0}, {"1e999", 86400.0}};
  for (auto c : cases) EXPECT_DOUBLE_EQ(VDisplayStats::parseInterval(c.value), c.seconds) << (c.value ? c.value : "null");
}

TEST(VDisplayStats, SixtyFullFramesInOneWindow) {
  std::vector<std::string> lines;
  VDisplayStats stats(1.0, base::Logger::toLines([&](const std::string& l) { lines.push_back(l); }), false);
  uint64_t t = 1000 * ms;
  // Presents 17 ms apart: the 60th starts at 1.003 s and closes the window.
  for (int i = 0; i < 60; ++i) {
    EXPECT_TRUE(lines.empty());
    // The 59th present starts at 58 * 17 = 986 ms, still inside the one-second window, and the
    // 60th at 59 * 17 = 1003 ms.
    uint64_t start = t + uint64_t(i) * 17 * ms;
    stats.record({{0, 0, 1920, 1080}}, kHD, true, start, start + 2 * ms, 0);
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("full=60 "), std::string::npos) << lines[0];
  // 60 frames of 1920 * 1080 = 2,073,600 pixels make 124.4 million.
  EXPECT_NE(lines[0].find("dirty=124.4Mpx (100%/kare)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("fps=59."), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" host=2.00/2.00ms gapmax=17.00ms"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("lat="), std::string::npos);
}

TEST(VDisplayStats, InputLatencyFromTheFirstPressAndBeginMatching) {
  std::vector<std::string> lines;
  VDisplayStats stats(0.1, base::Logger::toLines([&](const std::string& l) { lines.push_back(l); }), true);
  uint64_t t = 5000 * ms;
  stats.noteInput(t);
  // This press comes 500 ms after the first and does not replace it, so the latency below is 600
  // ms and not 100.
  stats.noteInput(t + 500 * ms);
  stats.presentBegin(t + 100 * ms);  // matched with the next doorbell, however late
  // The 1500 ns between start and end are printed as host=1, in whole microseconds rounded down.
  // The begin stamp at 100 ms and the start at 600 ms give the 500 ms shown as blt.
  stats.record({{0, 0, 10, 10}}, kHD, false, t + 600 * ms, t + 600 * ms + 1500, stats.takePendingInput());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[vdisplay-frame] t=5600.000 dt=0.000 px=100 host=1");
  // A present 1.5 s after the only press counts no latency: the window keeps n=1.
  stats.noteInput(t + 1000 * ms);
  stats.record({{0, 0, 1, 1}}, kHD, false, t + 2500 * ms, t + 2501 * ms, stats.takePendingInput());
  // The second record adds its own frame line and also closes the 0.1 s window, hence three lines
  // in all.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "[vdisplay-frame] t=7500.000 dt=1900.000 px=1 host=1000");
  EXPECT_NE(lines[2].find(" blt=500.00/500.00ms lat=600.00/600.00ms n=1"), std::string::npos) << lines[2];
  EXPECT_EQ(stats.takePendingInput(), 0u);
}

TEST(VDisplayStats, OnlyExactlyOneSwitchesStatisticsOn) {
  EXPECT_TRUE(VDisplayStats::parseEnabled("1"));
  for (const char* v : {"yes", "true", "", "01", "1 "}) EXPECT_FALSE(VDisplayStats::parseEnabled(v)) << v;
  EXPECT_FALSE(VDisplayStats::parseEnabled(nullptr));
}

TEST(VDisplayStats, ABurstIsMeasuredFromItsFirstEvent) {
  VDisplayStats stats(1, base::Logger::toLines([](const std::string&) {}));
  stats.noteInput(1'000'000'000);
  stats.noteInput(1'500'000'000);  // 0.5 s later: the first stamp stays
  EXPECT_EQ(stats.takePendingInput(), 1'000'000'000u);
  EXPECT_EQ(stats.takePendingInput(), 0u);
  // The take above cleared the stamp, so this older time is accepted as a new first event.
  stats.noteInput(1'000'000'000);
  stats.noteInput(2'000'000'000);  // exactly 1 s: still kept
  stats.noteInput(2'000'000'001);  // more than 1 s older: replaced
  EXPECT_EQ(stats.takePendingInput(), 2'000'000'001u);
}

TEST(VDisplayStats, NoteInputStampsTheGivenTimeOrNow) {
  VDisplayStats stats(1, base::Logger::toLines([](const std::string&) {}));
  stats.noteInput(42);
  EXPECT_EQ(stats.takePendingInput(), 42u);
  stats.noteInput();
  EXPECT_GT(stats.takePendingInput(), 0u);
}

}  // namespace
}  // namespace davoz
