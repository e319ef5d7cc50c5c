#include "vmm/machine/MMIOAccessLog.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace davoz {
namespace {

constexpr uint64_t kSecond = 1'000'000'000;

TEST(MMIOAccessLogTest, ReportsTheBusiestEightOnceMoreThanTwoSecondsHavePassed) {
  base::TestClock clock;
  MMIOAccessLog log(clock);
  // Ten addresses read 1 to 10 times, one write: eleven keys in all.
  for (uint64_t n = 1; n <= 10; ++n) {
    for (uint64_t k = 0; k < n; ++k) EXPECT_EQ(log.note(0x0A00'0000 + 4 * n, false), std::nullopt);
  }
  clock.advance(2 * kSecond);
  // Exactly two seconds after the first access is not yet more than two.
  EXPECT_EQ(log.note(0x0A00'0100, true), std::nullopt);
  clock.advance(1);
  EXPECT_EQ(log.note(0x0A00'0100, true),
            "mmio: R a000028=10 R a000024=9 R a000020=8 R a00001c=7 R a000018=6 R a000014=5 "
            "R a000010=4 R a00000c=3");
}

TEST(MMIOAccessLogTest, EachReportCountsOnlyWhatCameAfterThePreviousOne) {
  base::TestClock clock;
  MMIOAccessLog log(clock);
  EXPECT_EQ(log.note(0x1000, false), std::nullopt);
  clock.advance(3 * kSecond);
  EXPECT_EQ(log.note(0x1000, false), "mmio: R 1000=2");
  // The next window starts at that report.
  clock.advance(kSecond);
  EXPECT_EQ(log.note(0x2000, true), std::nullopt);
  clock.advance(kSecond + 1);
  EXPECT_EQ(log.note(0x2000, true), "mmio: W 2000=2");
}

}  // namespace
}  // namespace davoz
