/*
 * Drives a ticker that normally follows display ticks and falls back to a timer when they stop.
 * Most checks call displayTick() and timerFired() by hand against a variable clock, so the spacing
 * is exact; the last test runs the real timer on a simulated loop. The ticker reads the time
 * through one callback and reports ticks through another.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "platform/runloop/TestLoop.h"
#include "vmm/display/vdisplay/VsyncTicker.h"

namespace davoz {
namespace {

constexpr uint64_t P = 16'666'666;

struct TickerFixture {
  uint64_t now = 1'000'000'000;
  std::vector<uint64_t> ticks;
  // Both callbacks capture this, so the fixture must stay in place; now and ticks are declared
  // first so that they exist before the ticker does.
  std::shared_ptr<VsyncTicker> ticker =
      std::make_shared<VsyncTicker>(1.0 / 60, [this] { return now; }, [this] { ticks.push_back(now); });
};

TEST(VsyncTicker, PeriodFloorAndDisplayPeriods) {
  for (double p : {0.0, 0.001}) EXPECT_EQ(VsyncTicker(p, [] { return 0; }, [] {}).periodNs(), 4'166'666u);
  TickerFixture f;
  EXPECT_EQ(f.ticker->periodNs(), P);
  f.ticker->displayTick(0.0166);
  EXPECT_EQ(f.ticker->periodNs(), 16'600'000u);
  // Periods of 2 ms and 1 s and a missing one leave the stored period alone, but each call still
  // ticks.
  for (auto p : {std::optional<double>(0.002), std::optional<double>(1.0), std::optional<double>()})
    f.ticker->displayTick(p);
  EXPECT_EQ(f.ticker->periodNs(), 16'600'000u);
  EXPECT_EQ(f.ticker->displayTicks(), 4);
  EXPECT_EQ(f.ticks.size(), 4u);
}

TEST(VsyncTicker, FallbackAfterTwoAndAHalfPeriodsAndNeverCloserThanNineTenths) {
  TickerFixture f;
  // Display ticks every period silence the timer firing halfway between them.
  for (int i = 0; i < 10; ++i) {
    f.ticker->displayTick(std::nullopt);
    f.now += P / 2;
    f.ticker->timerFired();
    f.now += P - P / 2;
  }
  EXPECT_EQ(f.ticker->fallbackTicks(), 0);
  // The display stops: the timer fires every period at an offset of 0.3 period.
  uint64_t last = f.now - P;
  // The timer now fires 0.3, 1.3, 2.3 and 3.3 periods after the last display tick. The first
  // firing past 2.5 is the one at 3.3, which lies within the upper bound of 3.5.
  f.now = last + 3 * P / 10;
  std::vector<uint64_t> fallback;
  for (int i = 0; i < 8; ++i) {
    size_t before = f.ticks.size();
    f.ticker->timerFired();
    if (f.ticks.size() > before) fallback.push_back(f.now);
    f.now += P;
  }
  ASSERT_FALSE(fallback.empty());
  EXPECT_GE(fallback[0] - last, 5 * P / 2);
  EXPECT_LT(fallback[0] - last, 5 * P / 2 + P);
  for (size_t i = 1; i < fallback.size(); ++i) EXPECT_GE(fallback[i] - fallback[i - 1], 9 * P / 10);
  EXPECT_EQ(f.ticker->fallbackTicks(), static_cast<int>(fallback.size()));
  // A display tick, then a firing 0.5 period later: suppressed.
  f.ticker->displayTick(std::nullopt);
  f.now += P / 2;
  size_t before = f.ticks.size();
  f.ticker->timerFired();
  EXPECT_EQ(f.ticks.size(), before);
}

TEST(VsyncTicker, TimerOnAQueueTicksAndStopIsHarmlessTwice) {
  runloop::TestLoop loop;
  std::atomic<int> n{0};
  auto ticker = std::make_shared<VsyncTicker>(
      1.0 / 60, [&] { return static_cast<uint64_t>(loop.now() * 1e9); }, [&] { ++n; });
  ticker->stop();
  ticker->start(runloop::DispatchQueue::main());
  loop.advance(0.5);
  // Half a second holds 30 periods of 1/60 s; the lower bound leaves room for firings that are
  // suppressed at the start.
  EXPECT_GE(ticker->fallbackTicks(), 25);
  EXPECT_LE(ticker->fallbackTicks(), 30);
  ticker->stop();
  ticker->stop();
  int after = n;
  loop.advance(0.5);
  EXPECT_EQ(n, after);
}

}  // namespace
}  // namespace davoz
