/*
 * Feeds ExitCounters hand-made exits and fixed tick values, then reads the totals back from an
 * ExitStats block. In the timing test, left ends a stretch of guest time and names the exit, and
 * the next enter charges the ticks since then to that exit's kind. The wake and timer deadlines go
 * in by reference, and enter clears them once it has used them.
 */
#include "vmm/machine/ExitCounters.h"

#include <gtest/gtest.h>

namespace davoz {
namespace {

using X = ExitStats;

// The exception class goes into the syndrome from bit 26 up and iss fills the bits below, so
// exception(0x01, 1) gives 0x04000001. An iss of 1 << 26 or more would spill into the class.
hv_vcpu_exit_t exception(uint32_t ec, uint32_t iss) {
  hv_vcpu_exit_t e{};
  e.reason = HV_EXIT_REASON_EXCEPTION;
  e.exception.syndrome = uint64_t{ec} << 26 | iss;
  return e;
}

TEST(ExitCountersTest, ClassifiesExits) {
  hv_vcpu_exit_t canceled{};
  canceled.reason = HV_EXIT_REASON_CANCELED;
  hv_vcpu_exit_t vtimer{};
  vtimer.reason = HV_EXIT_REASON_VTIMER_ACTIVATED;
  struct Case {
    const char* name;
    hv_vcpu_exit_t exit;
    X::Kind kind;
  };
  // WFI and WFE share class 0x01 and differ in the lowest iss bit. SMC counts as hvc, and an
  // instruction abort falls to other.
  const Case cases[] = {
      {"canceled", canceled, X::Kind::canceled},
      {"vtimer", vtimer, X::Kind::vtimer},
      {"wfi", exception(0x01, 0), X::Kind::wfi},
      {"wfe", exception(0x01, 1), X::Kind::wfe},
      {"hvc", exception(0x16, 0), X::Kind::hvc},
      {"smc", exception(0x17, 0), X::Kind::hvc},
      {"sysreg", exception(0x18, 0x300000), X::Kind::sysreg},
      {"data abort", exception(0x24, 1u << 24), X::Kind::mmio},
      {"instruction abort", exception(0x20, 0), X::Kind::other},
  };
  for (const auto& c : cases) EXPECT_EQ(ExitCounters::classify(c.exit), c.kind) << c.name;
}

TEST(ExitCountersTest, ChargesGuestTimeAndEachExitsHandlingToItsKind) {
  ExitCounters counters;
  X::Block xs;
  uint64_t wakeAt = 0, timerDue = 0;
  counters.enter(xs, 1'000, wakeAt, timerDue);
  EXPECT_EQ(xs.get(X::kindCountBase + int(X::Kind::other)), 0u) << "no exit before the first";
  // The guest ran from 1'000 to 1'600, so 600 ticks go to run; the second stretch adds 1'000.
  counters.left(xs, 1'600, exception(0x24, 1u << 24));
  counters.enter(xs, 1'650, wakeAt, timerDue);   // 50 ticks handling the data abort
  counters.left(xs, 2'650, exception(0x01, 0));  // 1000 in the guest
  counters.enter(xs, 2'850, wakeAt, timerDue);   // 200 handling the WFI

  EXPECT_EQ(xs.get(X::run), 1'600u);
  EXPECT_EQ(xs.get(X::kindCountBase + int(X::Kind::mmio)), 1u);
  EXPECT_EQ(xs.get(X::kindTimeBase + int(X::Kind::mmio)), 50u);
  EXPECT_EQ(xs.get(X::kindCountBase + int(X::Kind::wfi)), 1u);
  EXPECT_EQ(xs.get(X::kindTimeBase + int(X::Kind::wfi)), 200u);
}

TEST(ExitCountersTest, ConsumesTheWakeLatencyAndTimerLatenessTheWaitLeft) {
  ExitCounters counters;
  X::Block xs;
  uint64_t wakeAt = 900, timerDue = 0;
  counters.enter(xs, 1'000, wakeAt, timerDue);
  EXPECT_EQ(wakeAt, 0u);
  wakeAt = 1'950;
  counters.enter(xs, 2'000, wakeAt, timerDue);
  // The two waits give 1'000 - 900 = 100 and 2'000 - 1'950 = 50: sum 150, maximum 100.
  EXPECT_EQ(xs.get(X::wakeLatency), 150u);
  EXPECT_EQ(xs.get(X::wakeLatencyMax), 100u);

  timerDue = 3'000;
  counters.enter(xs, 3'040, wakeAt, timerDue);
  timerDue = 4'000;  // woke before the timer was due: not late
  counters.enter(xs, 3'990, wakeAt, timerDue);
  // The deadline is cleared even when it was not missed, so a later entry cannot charge it.
  EXPECT_EQ(timerDue, 0u);
  EXPECT_EQ(xs.get(X::timerLate), 40u);
  EXPECT_EQ(xs.get(X::timerLateMax), 40u);
}

}  // namespace
}  // namespace davoz
