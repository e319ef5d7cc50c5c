/*
 * Tests the arithmetic behind relative mouse motion and the frame statistics. The accumulator
 * scales a motion, emits whole steps small enough for a report and carries the fraction into the
 * next add(). The meter keeps recent frame times and latency samples, from which it derives a
 * rate, an average, a 95th percentile and a line of text.
 */
#include "vmm/input/RelativeMouse.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/Clock.h"

namespace davoz {
namespace {

using Steps = std::vector<RelativeMouseAccumulator::Step>;

TEST(RelativeMouseAccumulatorTest, CarriesTheFractionalRest) {
  RelativeMouseAccumulator acc(1.0);
  EXPECT_EQ(acc.add(0.4, 0), Steps{});
  EXPECT_DOUBLE_EQ(acc.fx(), 0.4);
  EXPECT_EQ(acc.add(0.7, 0), (Steps{{1, 0}}));
  EXPECT_NEAR(acc.fx(), 0.1, 1e-9);

  RelativeMouseAccumulator neg(1.0);
  EXPECT_EQ(neg.add(-0.5, 0), Steps{});
  EXPECT_DOUBLE_EQ(neg.fx(), -0.5);
  // Steps are cut toward zero, so -1.25 gives -1 and a rest of -0.25, with the sign kept.
  EXPECT_EQ(neg.add(-0.6, -1.25), (Steps{{-1, -1}}));
  EXPECT_NEAR(neg.fx(), -0.1, 1e-9);
  EXPECT_NEAR(neg.fy(), -0.25, 1e-9);

  RelativeMouseAccumulator twice(2.0);
  EXPECT_EQ(twice.add(0.3, 0), Steps{});
  // Scaling comes before the carry: 0.6 + 0.6 = 1.2 gives one step and leaves 0.2.
  EXPECT_EQ(twice.add(0.3, 0), (Steps{{1, 0}}));
  EXPECT_NEAR(twice.fx(), 0.2, 1e-9);
  twice.reset();
  EXPECT_EQ(twice, RelativeMouseAccumulator(2.0));
}

TEST(RelativeMouseAccumulatorTest, SplitsIntoReportSizedSteps) {
  RelativeMouseAccumulator acc(1.0);
  // A step carries at most 127 per axis. The shorter axis is used up first, then sends 0.
  EXPECT_EQ(acc.add(300, -5), (Steps{{127, -5}, {127, 0}, {46, 0}}));
  EXPECT_EQ(acc.add(-254, 127), (Steps{{-127, 127}, {-127, 0}}));
}

TEST(RelativeMouseAccumulatorTest, DropsMotionBeyondSixteenReports) {
  RelativeMouseAccumulator acc(1.0);
  // The limit is 16 · 127 = 2032 per axis. -2032.5 just fits, so its half is carried, while the
  // cut axis loses its fraction too.
  auto steps = acc.add(5000.5, -2032.5);
  ASSERT_EQ(steps.size(), 16u);
  for (auto s : steps) EXPECT_EQ(s, (RelativeMouseAccumulator::Step{127, -127}));
  EXPECT_EQ(acc.fx(), 0);  // cut motion is not carried
  EXPECT_DOUBLE_EQ(acc.fy(), -0.5);

  RelativeMouseAccumulator huge(1e308);
  // Both factors are finite but their product overflows to infinity, which must still end in 16
  // reports.
  EXPECT_EQ(huge.add(1e10, 0).size(), 16u);
  EXPECT_EQ(huge.fx(), 0);
}

TEST(RelativeMouseAccumulatorTest, IgnoresUnusableDeltas) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  RelativeMouseAccumulator acc(1.0);
  acc.add(0.25, 0.5);
  // One unusable axis discards the whole motion, including the valid 1.0 on the other.
  for (auto [dx, dy] : {std::pair{inf, 0.0}, {0.0, -inf}, {nan, 1.0}, {1.0, nan}}) {
    EXPECT_EQ(acc.add(dx, dy), Steps{});
    EXPECT_DOUBLE_EQ(acc.fx(), 0.25);
    EXPECT_DOUBLE_EQ(acc.fy(), 0.5);
  }
}

TEST(FrameRateMeterTest, SlidingWindowOnTheTestClock) {
  base::TestClock clock(0);
  FrameRateMeter meter(1.0);
  EXPECT_EQ(meter.fps(clock.nowSeconds()), 0);
  for (int i = 0; i < 4; ++i) {
    meter.frame(clock.nowSeconds());
    if (i < 3) clock.advance(500'000'000);
  }
  // The frame at 0.5 is exactly one window old at 1.5 and is already dropped.
  EXPECT_EQ(meter.frames(), (std::vector<double>{1.0, 1.5}));
  EXPECT_EQ(meter.fps(clock.nowSeconds()), 2);
  clock.advance(700'000'000);  // 2.2: only 1.5 is inside the window
  EXPECT_EQ(meter.fps(clock.nowSeconds()), 1);

  FrameRateMeter half(0.5);
  half.frame(0.1);
  half.frame(0.2);
  // The rate is count divided by window: 2 / 0.5 = 4.
  EXPECT_EQ(half.fps(0.3), 4);
}

TEST(FrameRateMeterTest, LatencySamples) {
  FrameRateMeter meter(1.0);
  EXPECT_EQ(meter.latencyAverage(), std::nullopt);
  EXPECT_EQ(meter.latencyP95(), std::nullopt);
  meter.latency(7);
  EXPECT_EQ(meter.latencyP95(), 7);
  for (double bad : {-1.0, std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()})
    meter.latency(bad);
  EXPECT_EQ(meter.latencyAverage(), 7);

  FrameRateMeter twenty(1.0);
  for (int i = 20; i >= 1; --i) twenty.latency(i);  // unsorted on purpose
  // The samples are ranked first: ceil(0.95 · 20) - 1 = index 18, which holds 19.
  EXPECT_EQ(twenty.latencyP95(), 19);
  EXPECT_EQ(twenty.latencyAverage(), 10.5);

  // 130 samples keep the newest 120: 11...130.
  FrameRateMeter many(1.0);
  for (int i = 1; i <= 130; ++i) many.latency(i);
  EXPECT_EQ(many.latencyAverage(), 70.5);
  EXPECT_EQ(many.latencyP95(), 124);  // ceil(114) - 1 = index 113 of 11...130
}

TEST(FrameRateMeterTest, Text) {
  FrameRateMeter meter(1.0);
  for (int i = 0; i < 60; ++i) meter.frame(10 + i / 60.0);
  EXPECT_EQ(meter.text(10.99), "60 FPS");
  meter.latency(4.68);
  meter.latency(12.34);
  meter.latency(20);
  // The latency part appears only once samples exist: 37.02 / 3 = 12.34 prints as 12.3.
  EXPECT_EQ(meter.text(10.99), "60 FPS · giriş 12.3 ms (p95 20.0)");
}

}  // namespace
}  // namespace davoz
