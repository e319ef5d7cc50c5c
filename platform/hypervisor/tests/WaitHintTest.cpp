// Guest WFE and YIELD: a vCPU that waits with a hint hands the engine to a vCPU waiting for it,
// and a lone vCPU goes on past the hint.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ostream>
#include <thread>
#include <vector>

#include "platform/hypervisor/Hypervisor.h"
#include "platform/hypervisor/HypervisorTestControl.h"
#include "platform/hypervisor/tests/GuestDir.h"
#include "platform/hypervisor/tests/GuestVm.h"

namespace {

using hvguest::ec;
using hvguest::GuestVm;
using hvguest::iss;
using hvguest::kGuests;
using hvguest::kRam;

constexpr uint64_t kShared = 0x100000;  // offset of the shared page in RAM

struct Hint {
  const char* name;
  uint64_t code;  // x3 of the guest program
};
void PrintTo(const Hint& h, std::ostream* os) { *os << h.name; }

class WaitHintTest : public testing::TestWithParam<Hint> {};

// The median of the hints a vCPU gave per wait, over the rounds (the guest records each).
uint64_t medianHintsPerWait(const uint8_t* shared, int role, uint64_t rounds) {
  std::vector<uint64_t> hints(rounds);
  std::memcpy(hints.data(), shared + 0x1000 * (role + 1) + 8, rounds * 8);
  std::nth_element(hints.begin(), hints.begin() + rounds / 2, hints.end());
  return hints[rounds / 2];
}

TEST_P(WaitHintTest, TwoVcpusTakingTurnsHandTheEngineOverAtTheirHints) {
  // Each round vCPU 0 works, publishes, and waits for vCPU 1's echo; vCPU 1 waits for the next
  // round. A vCPU handing the engine over at its first hint waits with one or two of them; one
  // that kept the engine until its slice ended would spin through thousands per wait. Counted
  // in guest instructions, so a host that preempts either thread does not change the figure,
  // and the median leaves out the rounds that met such a preemption.
  constexpr uint64_t kRounds = 100;
  GuestVm vm(kGuests, "waithint", false, HV_VCPU_SCHEME_TURNS);  // hints hand over turns
  uint64_t secondRounds = 0, secondHints = 0, secondStop = 0;
  std::thread second([&] {
    hv_vcpu_t id;
    hv_vcpu_exit_t* exit;
    if (hv_vcpu_create(&id, &exit, nullptr) != HV_SUCCESS) return;
    hv_vcpu_set_reg(id, HV_REG_PC, kRam);
    hv_vcpu_set_reg(id, HV_REG_X0, 1);
    hv_vcpu_set_reg(id, HV_REG_X1, kRam + kShared);
    hv_vcpu_set_reg(id, HV_REG_X2, kRounds);
    hv_vcpu_set_reg(id, HV_REG_X3, GetParam().code);
    if (hv_vcpu_run(id) == HV_SUCCESS && exit->reason == HV_EXIT_REASON_EXCEPTION &&
        ec(exit->exception.syndrome) == 0x16) {
      secondStop = iss(exit->exception.syndrome) & 0xFFFF;
      hv_vcpu_get_reg(id, HV_REG_X6, &secondRounds);
      hv_vcpu_get_reg(id, HV_REG_X5, &secondHints);
    }
    hv_vcpu_destroy(id);
  });
  vm.setX(0, 0);
  vm.setX(1, kRam + kShared);
  vm.setX(2, kRounds);
  vm.setX(3, GetParam().code);
  vm.setX(4, 20000);
  const hv_vcpu_exit_t& e = vm.run();
  second.join();
  ASSERT_EQ(e.reason, HV_EXIT_REASON_EXCEPTION);
  ASSERT_EQ(ec(e.exception.syndrome), 0x16u);
  EXPECT_EQ(vm.x(6), kRounds);
  EXPECT_EQ(secondStop, 1u);
  EXPECT_EQ(secondRounds, kRounds);
  EXPECT_GT(vm.x(5) + secondHints, 0u) << "the vCPUs waited with the hint";
  const uint8_t* shared = vm.ram() + kShared;
  EXPECT_LE(medianHintsPerWait(shared, 0, kRounds), 4u) << "vCPU 0 kept the engine at its hints";
  EXPECT_LE(medianHintsPerWait(shared, 1, kRounds), 4u) << "vCPU 1 kept the engine at its hints";
}

TEST_P(WaitHintTest, ALoneVcpuGoesOnPastItsHints) {
  constexpr uint64_t kHints = 100000;
  GuestVm vm(kGuests, "waithint", false, HV_VCPU_SCHEME_TURNS);  // hints hand over turns
  vm.setX(0, 2);
  vm.setX(2, kHints);
  vm.setX(3, GetParam().code);
  const hv_vcpu_exit_t& e = vm.run();
  ASSERT_EQ(e.reason, HV_EXIT_REASON_EXCEPTION);
  EXPECT_EQ(ec(e.exception.syndrome), 0x16u) << "no exit before the program's HVC";
  EXPECT_EQ(iss(e.exception.syndrome) & 0xFFFF, 1u);
  EXPECT_EQ(vm.x(5), kHints);
}

TEST(TurnsTest, AVcpuCancelledBetweenItsTurnsLeavesTheQueueToTheOther) {
  // Both vCPUs wait with hints, so they hand the engine to each other all the time, and vCPU 1
  // is cancelled again and again; its engine may stop while it already stands in the queue for
  // its next turn. Left there once it returned, it would head the queue for ever: vCPU 0 would
  // never get the engine again to see the round the host publishes after the last cancel.
  constexpr int kCancels = 20;
  constexpr uint64_t kOther = kShared + 0x10000;  // vCPU 1's page, never published
  GuestVm vm(kGuests, "waithint", false, HV_VCPU_SCHEME_TURNS);
  std::atomic<hv_vcpu_t> secondId{~hv_vcpu_t{0}};
  std::atomic<bool> secondRunning{false}, secondOut{false}, firstDone{false};
  std::atomic<int> cancels{0};
  std::thread second([&] {
    hv_vcpu_t id;
    hv_vcpu_exit_t* exit;
    if (hv_vcpu_create(&id, &exit, nullptr) == HV_SUCCESS) {
      hv_vcpu_set_reg(id, HV_REG_X0, 1);
      hv_vcpu_set_reg(id, HV_REG_X1, kRam + kOther);
      hv_vcpu_set_reg(id, HV_REG_X2, 1);
      hv_vcpu_set_reg(id, HV_REG_X3, 0);
      secondId = id;
      for (int i = 0; i < kCancels; ++i) {
        hv_vcpu_set_reg(id, HV_REG_PC, kRam);
        secondRunning = true;
        if (hv_vcpu_run(id) != HV_SUCCESS || exit->reason != HV_EXIT_REASON_CANCELED) break;
        ++cancels;
      }
    }
    secondOut = true;  // and stays out of its run until vCPU 0 is done
    while (!firstDone) std::this_thread::yield();
    if (secondId != ~hv_vcpu_t{0}) hv_vcpu_destroy(secondId);
  });
  std::thread host([&] {
    while (!secondOut) {
      if (!secondRunning.exchange(false)) {
        std::this_thread::yield();
        continue;
      }
      const int before = cancels.load();
      hv_vcpu_t id = secondId;
      while (cancels.load() == before && !secondOut) {
        hv_vcpus_exit(&id, 1);
        std::this_thread::yield();
      }
    }
    __atomic_store_n(reinterpret_cast<uint64_t*>(vm.ram() + kShared), 1, __ATOMIC_RELEASE);
  });
  vm.setX(0, 1);  // waits for round 1 at the shared page, then echoes it
  vm.setX(1, kRam + kShared);
  vm.setX(2, 1);
  vm.setX(3, 0);
  const hv_vcpu_exit_t& e = vm.run();
  firstDone = true;
  host.join();
  second.join();
  EXPECT_EQ(cancels.load(), kCancels);
  ASSERT_EQ(e.reason, HV_EXIT_REASON_EXCEPTION);
  EXPECT_EQ(ec(e.exception.syndrome), 0x16u);
  EXPECT_EQ(vm.x(6), 1u) << "vCPU 0 saw the round";
}

INSTANTIATE_TEST_SUITE_P(Hints, WaitHintTest,
                         testing::Values(Hint{"wfe", 0}, Hint{"yield", 1}),
                         [](const testing::TestParamInfo<Hint>& info) { return info.param.name; });

}  // namespace
