/*
 * Checks the arithmetic that decides how long an idle vCPU spins, polls or sleeps, how the kick
 * period backs off, and how WFIWaiter ends a sleep. The policy tests are tables of inputs and
 * results. The waiter tests run in real time: sleeps that something should end get 60 s or no
 * deadline, and those that should run out get a millisecond or two. A wake or a platform signal is
 * kept for the next sleep, while a nudge counts only during one.
 */
#include "vmm/machine/WFIPolicy.h"
#include "vmm/machine/WFITuning.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace davoz {
namespace {

using namespace std::chrono_literals;

// A counter that ticks once per nanosecond, so ticks and nanoseconds are the same number.
uint64_t identity(uint64_t t) { return t; }

TEST(WFIPolicyTest, EnvironmentTexts) {
  struct Case {
    const char* text;
    uint64_t poll, spin;
  };
  // The text is in microseconds. "10" gives 10,000 ns of spin, but its poll slice is raised to the
  // 50,000 ns minimum. The upper limits are 100 ms for polling and 1 ms for spinning. Text that is
  // no number, or a negative one, gives the defaults, while a number too large to hold gives the
  // limits.
  const Case cases[] = {
      {nullptr, 1'000'000, 0},     {"", 1'000'000, 0},          {"10", 50'000, 10'000},
      {"500000", 100'000'000, 1'000'000}, {"abc", 1'000'000, 0}, {"+200", 200'000, 200'000},
      {"5000", 5'000'000, 1'000'000},     {"-5", 1'000'000, 0},  {"99999999999999999999999", 100'000'000, 1'000'000},
  };
  for (const auto& c : cases) {
    const char* label = c.text ? c.text : "(absent)";
    EXPECT_EQ(WFIPolicy::pollSliceNanosFromText(c.text), c.poll) << label;
    EXPECT_EQ(WFIPolicy::spinNanosFromText(c.text), c.spin) << label;
  }
}

TEST(WFIPolicyTest, TuningSettersClampAndStore) {
  WFITuning tuning(WFIPolicy::spinNanosFromText("5"), WFIPolicy::pollSliceNanosFromText("300"));
  EXPECT_EQ(tuning.spinNanos(), 5'000u);
  EXPECT_EQ(tuning.pollSliceNanos(), 300'000u);
  // Zero is raised to the 50 us minimum for polling, whereas spinning has no minimum and accepts 0
  // further down.
  tuning.setPollMicros(0);
  EXPECT_EQ(tuning.pollSliceNanos(), 50'000u);
  tuning.setPollMicros(250);
  EXPECT_EQ(tuning.pollSliceNanos(), 250'000u);
  tuning.setPollMicros(1'000'000);
  EXPECT_EQ(tuning.pollSliceNanos(), 100'000'000u);
  tuning.setSpinMicros(2000);
  EXPECT_EQ(tuning.spinNanos(), 1'000'000u);
  tuning.setSpinMicros(0);
  EXPECT_EQ(tuning.spinNanos(), 0u);
  // This one answers in microseconds: 100,000 us is the same limit as the 100,000,000 ns above.
  EXPECT_EQ(WFIPolicy::clampPollMicros(1'000'000), 100'000u);
  // Each machine has its own.
  WFITuning other(0, 1'000'000);
  other.setSpinMicros(7);
  EXPECT_EQ(tuning.spinNanos(), 0u);
}

TEST(WFIPolicyTest, TimerDeadlineAndSleepBudget) {
  // Bit 0 of the control value enables the timer and bit 1 masks it; a deadline exists only with
  // the first set and the second clear.
  EXPECT_EQ(WFIPolicy::timerDeadline(1, 500), 500u);
  EXPECT_EQ(WFIPolicy::timerDeadline(5, 500), 500u);  // status bit does not matter
  EXPECT_EQ(WFIPolicy::timerDeadline(3, 500), std::nullopt);  // masked
  EXPECT_EQ(WFIPolicy::timerDeadline(0, 500), std::nullopt);  // disabled
  constexpr uint64_t longest = WFIPolicy::longestTimedSleepNanos;
  struct Case {
    std::optional<uint64_t> deadline;
    uint64_t now;
    uint64_t (*toNanos)(uint64_t);
    std::optional<uint64_t> sleep;
  };
  // A deadline already reached gives 0, not nullopt, since nullopt means sleeping with no time
  // limit. The longest timed sleep is inclusive: longest + 5 at 5 is still timed, one tick more is
  // not.
  const Case cases[] = {
      {std::nullopt, 0, identity, std::nullopt},  // no timer: until woken
      {100, 100, identity, 0},
      {100, 150, identity, 0},
      {1'000'100, 100, identity, 1'000'000},
      // Minutes ahead: the whole way, no periodic wake on the way.
      {uint64_t{600'000'000'000} + 7, 7, identity, uint64_t{600'000'000'000}},
      {longest + 5, 5, identity, longest},
      {longest + 6, 5, identity, std::nullopt},
      {UINT64_MAX, 0, identity, std::nullopt},
      // A slower counter: ticks that stay short but make a long sleep.
      {longest / 10 + 1, 0, [](uint64_t t) { return t * 100; }, std::nullopt},
      {1000, 0, [](uint64_t t) { return t * 100; }, 100'000},
  };
  // The limit applies to nanoseconds after conversion: longest / 10 + 1 ticks are under it, but at
  // 100 ns a tick they come to about ten times the limit.
  for (const auto& c : cases) {
    EXPECT_EQ(WFIPolicy::sleepNanos(c.deadline, c.now, c.toNanos), c.sleep)
        << (c.deadline ? *c.deadline : 0) << " at " << c.now;
  }
  EXPECT_EQ(WFIPolicy::earlier(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(WFIPolicy::earlier(5, std::nullopt), 5u);
  EXPECT_EQ(WFIPolicy::earlier(std::nullopt, 7), 7u);
  EXPECT_EQ(WFIPolicy::earlier(9, 3), 3u);
  // Zero is a real deadline here and must not be taken for an absent one.
  EXPECT_EQ(WFIPolicy::earlier(0, 3), 0u);
  EXPECT_TRUE(WFIPolicy::hasPendingPrivate(0b1010, 0b0010));
  EXPECT_FALSE(WFIPolicy::hasPendingPrivate(0b1010, 0b0101));
}

TEST(WFIPolicyTest, KickerPeriod) {
  // An idle period doubles up to the maximum, and activity returns it to 10,000. A maximum below
  // that start value wins, so 1 with a maximum of 5,000 gives 5,000.
  EXPECT_EQ(KickPolicy::next(10'000, false, 100'000), 20'000u);
  EXPECT_EQ(KickPolicy::next(80'000, false, 100'000), 100'000u);
  EXPECT_EQ(KickPolicy::next(80'000, true, 100'000), 10'000u);
  EXPECT_EQ(KickPolicy::next(80'000, false, 5'000), 5'000u);
  EXPECT_EQ(KickPolicy::next(1, false, 5'000), 5'000u);
  EXPECT_EQ(KickPolicy::next(1'000'000, false, 1'000'000), 1'000'000u);
  struct Case {
    const char* text;
    uint32_t micros;
  };
  // Here the text is in milliseconds, limited to between 1 ms and 1 s. Trailing characters spoil
  // the whole text: "1x" gives the default, not 1 ms.
  const Case cases[] = {{nullptr, 100'000}, {"", 100'000}, {"5", 5'000},   {"5000", 1'000'000},
                        {"0", 1'000},       {"1x", 100'000}, {"-5", 100'000}, {"99999999999999999999", 1'000'000}};
  for (const auto& c : cases) {
    EXPECT_EQ(KickPolicy::maxMicrosFromText(c.text), c.micros) << (c.text ? c.text : "(absent)");
  }
  // With 5 ms the period never changes; with the default an idle guest backs off to 100 ms.
  EXPECT_EQ(KickPolicy::next(5'000, false, 5'000), 5'000u);
  uint32_t p = 10'000;
  std::vector<uint32_t> periods;
  for (int i = 0; i < 5; ++i) periods.push_back(p = KickPolicy::next(p, false, 100'000));
  EXPECT_EQ(periods, (std::vector<uint32_t>{20'000, 40'000, 80'000, 100'000, 100'000}));
}

TEST(WFIWaiterTest, TokenPostedBeforeTheWaitEndsItAtOnce) {
  WFIWaiter w;
  w.wake();
  w.wake();  // a second wake before consumption keeps the first request time
  EXPECT_TRUE(w.isKicked());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(w.sleepUntil(start + 60s), WFIWaiter::End::kicked);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_FALSE(w.isKicked());
  EXPECT_NE(w.consumedKickAt(), 0u);
  // Both wakes left a single token, which the first sleep used up, so this one runs to its
  // deadline.
  EXPECT_EQ(w.sleepUntil(std::chrono::steady_clock::now() + 1ms), WFIWaiter::End::timeout);
}

TEST(WFIWaiterTest, WakeAndNudgeEndASleep) {
  // A sleep towards a deadline, and one without any (no timer armed).
  for (auto [nudging, forever] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
    const bool nudge = nudging;  // captured below
    SCOPED_TRACE(std::string(nudge ? "nudge" : "wake") + (forever ? ", no deadline" : ""));
    // A new waiter for each round, because the helper thread may post one more wake after the
    // sleep has ended.
    WFIWaiter w;
    std::atomic<bool> done{false};
    std::thread t([&] {
      // A nudge only reaches a sleeping waiter: repeat it until the sleep has ended.
      while (!done) {
        std::this_thread::sleep_for(1ms);
        nudge ? w.nudge() : w.wake();
      }
    });
    auto end = w.sleepUntil(forever ? WFIWaiter::TimePoint::max()
                                    : std::chrono::steady_clock::now() + 60s);
    // Must precede the join: the helper loops until it sees this.
    done = true;
    t.join();
    EXPECT_EQ(end, nudge ? WFIWaiter::End::nudged : WFIWaiter::End::kicked);
  }
}

TEST(WFIWaiterTest, NudgeOutsideASleepIsDropped) {
  WFIWaiter w;
  w.nudge();
  EXPECT_EQ(w.sleepUntil(std::chrono::steady_clock::now() + 2ms), WFIWaiter::End::timeout);
}

TEST(WFIWaiterTest, APlatformSignalOutsideASleepEndsTheNextSliceUntilListenForgetsIt) {
  WFIWaiter w;
  w.signal();  // between the redistributor read and the sleep: kept
  auto start = std::chrono::steady_clock::now();
  // A kept signal is reported as nudged, not as kicked.
  EXPECT_EQ(w.sleepUntil(start + 60s), WFIWaiter::End::nudged);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(w.sleepUntil(std::chrono::steady_clock::now() + 2ms), WFIWaiter::End::timeout)
      << "consumed by the slice it ended";
  w.signal();
  // No VM here: the platform refuses the registration, and signals from before are forgotten.
  EXPECT_FALSE(w.listen(0));
  EXPECT_EQ(w.sleepUntil(std::chrono::steady_clock::now() + 2ms), WFIWaiter::End::timeout);
}

}  // namespace
}  // namespace davoz
