// The generic timer as guest code reads it: CNTVCT_EL0 counts at the rate CNTFRQ_EL0 gives, at
// EL1 with the MMU off and on and at EL0, which is how boot loaders and the vDSO tell time.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/hypervisor/Hypervisor.h"
#include "platform/hypervisor/tests/GuestDir.h"
#include "platform/hypervisor/tests/GuestVm.h"

namespace {

using hvguest::ec;
using hvguest::GuestVm;
using hvguest::iss;
using hvguest::kGuests;

struct Reading {
  uint64_t count, frequency, kHz, ms, setting;
  std::chrono::steady_clock::time_point at;
};

Reading next(GuestVm& vm) {
  const hv_vcpu_exit_t& e = vm.run();
  EXPECT_EQ(e.reason, HV_EXIT_REASON_EXCEPTION);
  EXPECT_EQ(ec(e.exception.syndrome), 0x16u) << "HVC";
  EXPECT_EQ(iss(e.exception.syndrome), 1u) << "HVC #2: the guest took an exception at EL1";
  return {vm.x(0), vm.x(2), vm.x(4), vm.x(1), vm.x(3), std::chrono::steady_clock::now()};
}

TEST(GenericTimerTest, CounterAdvancesAtTheReportedFrequencyAtEveryLevel) {
  GuestVm vm(kGuests, "counter_rates");
  const char* const settings[] = {"EL1, MMU off", "EL1, MMU on", "EL0"};
  for (uint64_t setting = 0; setting < 3; ++setting) {
    SCOPED_TRACE(settings[setting]);
    const Reading first = next(vm);
    ASSERT_EQ(first.setting, setting);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Reading second = next(vm);
    ASSERT_EQ(second.setting, setting);
    ASSERT_NE(first.frequency, 0u) << "CNTFRQ_EL0";
    EXPECT_EQ(second.frequency, first.frequency) << "CNTFRQ_EL0 is fixed";
    ASSERT_GT(second.count, first.count) << "CNTVCT_EL0 counts up";
    // Seconds by the guest's own reckoning against the host's. Loose on purpose: what matters
    // is that a guest waiting for a deadline waits about as long as it asked, not 16 or 1000
    // times less or more.
    const double guest = double(second.count - first.count) / double(first.frequency);
    const double host = std::chrono::duration<double>(second.at - first.at).count();
    EXPECT_GT(guest, host / 4) << "count " << second.count - first.count << " at "
                               << first.frequency << " Hz";
    EXPECT_LT(guest, host * 4) << "count " << second.count - first.count << " at "
                               << first.frequency << " Hz";
    // The same through the code that follows each read, which must run once.
    EXPECT_EQ(first.kHz, first.frequency / 1000);
    const double ms = double(second.ms - first.ms);
    EXPECT_GT(ms, host * 1000 / 4);
    EXPECT_LT(ms, host * 1000 * 4);
  }
}

}  // namespace
