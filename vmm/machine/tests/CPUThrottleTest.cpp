#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "vmm/machine/CPUThrottle.h"

namespace davoz {
namespace {

constexpr uint64_t ms = 1'000'000;

TEST(DutyCycle, InitClampsFractionAndWindow) {
  struct Case {
    double fraction;
    uint64_t window;
    double wantFraction;
    uint64_t wantWindow;
  };
  const Case cases[] = {
      {2, 10, 1, 1'000'000},
      {0.5, 20 * ms, 0.5, 20 * ms},
      {0.01, 1'000'000, 0.05, 1'000'000},
      {-3, 999'999, 0.05, 1'000'000},
      {std::numeric_limits<double>::quiet_NaN(), 5 * ms, 0.05, 5 * ms},
  };
  for (const auto& c : cases) {
    DutyCycle d(c.fraction, c.window);
    EXPECT_EQ(d.fraction, c.wantFraction);
    EXPECT_EQ(d.windowNanos, c.wantWindow);
  }
  EXPECT_EQ(DutyCycle(0.5, 20 * ms).budgetNanos(), 10 * ms);
  EXPECT_EQ(DutyCycle(1, std::numeric_limits<uint64_t>::max()).budgetNanos(),
            std::numeric_limits<uint64_t>::max());
}

TEST(DutyCycle, SleepsUntilTheShareIsBackAndRestartsWindows) {
  struct Step {
    uint64_t wall, cpu, sleep;
  };
  // Fraction 0.5 over 20 ms: budget 10 ms.
  const Step steps[] = {
      {0, 0, 0},               // starts the window
      {4 * ms, 10 * ms, 16 * ms},  // 10 ms of CPU needs 20 ms of wall
      {20 * ms, 10 * ms, 0},   // share restored and window over: new window at (20, 10)
      {25 * ms, 11 * ms, 0},   // 1 ms used in the new window: keep going
      {26 * ms, 20 * ms, 14 * ms},  // 10 ms used 6 ms into the window: 14 ms more
      {3 * ms, 20 * ms, 0},    // wall went back: new window
      {4 * ms, 5 * ms, 0},     // CPU went back: new window
      {5 * ms, 5 * ms, 0},
  };
  DutyCycle d(0.5, 20 * ms);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.wall);
    EXPECT_EQ(d.check(s.wall, s.cpu), s.sleep);
  }
}

TEST(DutyCycle, LongSleepsComeInCappedSteps) {
  // 50 ms of CPU at 5 %: a target of 1 s of wall time, slept 100 ms at a time.
  DutyCycle d(0.05, DutyCycle::defaultWindowNanos);
  EXPECT_EQ(d.check(0, 0), 0u);
  uint64_t wall = 0, total = 0;
  int sleeps = 0;
  for (uint64_t s; (s = d.check(wall, 50 * ms)) != 0; ++sleeps) {
    EXPECT_LE(s, DutyCycle::maxSleepNanos);
    wall += s;
    total += s;
  }
  EXPECT_EQ(total, 1000 * ms);
  EXPECT_EQ(sleeps, 10);
}

class CPUThrottleTest : public ::testing::Test {
 protected:
  base::TestClock clock{0};
  std::atomic<uint64_t> cpu{0};
  std::atomic<int> cpuReads{0};
  CPUThrottle throttle{clock, [this] {
                         ++cpuReads;
                         return cpu.load();
                       }};
};

TEST_F(CPUThrottleTest, SetNormalisesFractionsAndCountsGenerations) {
  struct Case {
    std::optional<double> in;
    std::optional<double> stored;
  };
  const Case cases[] = {
      {0.6, 0.6},
      {std::nullopt, std::nullopt},
      {0, std::nullopt},
      {-1, std::nullopt},
      {1, std::nullopt},
      {1.5, std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {0.01, 0.05},
      {0.05, 0.05},
  };
  for (const auto& c : cases) {
    throttle.set(c.in);
    EXPECT_EQ(throttle.currentFraction(), c.stored);
  }

  // The generation shows in the slot at its next gate; setting the same value twice counts once.
  CPUThrottle::Slot slot;
  throttle.set(0.6);
  throttle.gate(slot);
  int64_t first = slot.generation;
  throttle.set(0.6);
  throttle.gate(slot);
  EXPECT_EQ(slot.generation, first);
  throttle.set(0.7);
  throttle.gate(slot);
  EXPECT_EQ(slot.generation, first + 1);
  EXPECT_EQ(slot.duty->fraction, 0.7);
}

TEST_F(CPUThrottleTest, UnthrottledGateDropsTheDutyAndReadsNoClock) {
  CPUThrottle::Slot slot;
  EXPECT_EQ(slot.generation, -1);
  EXPECT_FALSE(slot.duty);
  throttle.set(0.5);
  throttle.gate(slot);
  EXPECT_TRUE(slot.duty);
  int reads = cpuReads;
  throttle.set(std::nullopt);
  EXPECT_EQ(throttle.gate(slot), 0u);
  EXPECT_FALSE(slot.duty);
  EXPECT_EQ(cpuReads, reads);
  EXPECT_EQ(throttle.stats(), CPUThrottle::Stats{});
}

TEST_F(CPUThrottleTest, GateSleepsTheDutyCycleAndCountsIt) {
  CPUThrottle::Slot slot;
  throttle.set(0.5);
  EXPECT_EQ(throttle.gate(slot), 0u);  // starts the window at wall 0, CPU 0
  clock.advance(4 * ms);
  cpu = 10 * ms;
  EXPECT_EQ(throttle.gate(slot), 16 * ms);
  EXPECT_EQ(clock.nowNanos(), 20 * ms);
  EXPECT_EQ(clock.sleptNanos(), 16 * ms);
  EXPECT_EQ(throttle.gate(slot), 0u);  // share restored; new window
  cpu = 25 * ms;
  EXPECT_EQ(throttle.gate(slot), 30 * ms);
  EXPECT_EQ(throttle.stats(), (CPUThrottle::Stats{2, 46 * ms}));

  // A new fraction restarts the accounting: the next gate only starts a window.
  throttle.set(0.25);
  EXPECT_EQ(throttle.gate(slot), 0u);
  EXPECT_EQ(throttle.stats().sleeps, 2);
}

TEST(CPUThrottle, CountersAddUpEveryThreadsSleeps) {
  // Threads with their own CPU time gate at once while the fraction changes; the counters must
  // hold exactly the sleeps the gates reported.
  base::TestClock clock(0);
  thread_local uint64_t threadCPU = 0;
  CPUThrottle throttle(clock, [] { return threadCPU; });
  throttle.set(0.1);
  constexpr int threads = 4, entries = 200;
  std::atomic<int64_t> sleeps{0};
  std::atomic<uint64_t> nanos{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      CPUThrottle::Slot slot;
      for (int i = 0; i < entries; ++i) {
        if (t == 0 && i % 50 == 0) throttle.set(0.1 + 0.1 * (i / 50));
        uint64_t slept = throttle.gate(slot);
        if (slept > 0) {
          ++sleeps;
          nanos += slept;
        }
        threadCPU += 3 * ms;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_GT(sleeps, 0);
  EXPECT_EQ(throttle.stats(), (CPUThrottle::Stats{sleeps.load(), nanos.load()}));
}

}  // namespace
}  // namespace davoz
