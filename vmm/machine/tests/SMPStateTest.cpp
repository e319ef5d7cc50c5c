/*
 * Walks SMPState through what vCPU threads do to it, all from one thread. A PSCI call records a
 * start request for the target, the target's thread takes it under the lock, and the end of its
 * loop switches it off again. Requests carry the epoch of the boot run they were made in, so one
 * left over from an ended run can be told apart. A pending stop also blocks starts and lasts until
 * the next boot run begins.
 */
#include "vmm/machine/SMPState.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace davoz {
namespace {

using PS = PSCI::PowerState;
using Kind = PSCI::Action::Kind;

constexpr uint64_t kCPUOn = PSCI::cpuOn64;
constexpr uint64_t kAffinity = PSCI::affinityInfo64;

TEST(SMPStateTest, StartsWithTheBootVCPUOnAndNothingRunning) {
  SMPState smp(3);
  EXPECT_EQ(smp.powerStates(), (std::vector<PS>{PS::on, PS::off, PS::off}));
  EXPECT_EQ(smp.runningSet(), (std::vector<bool>{false, false, false}));
  int running = -1;
  // The count comes back through the argument, so -1 turning into 0 shows that it was written. The
  // boot vCPU is powered on here but not running until beginBootRun.
  EXPECT_TRUE(smp.settled(running));
  EXPECT_EQ(running, 0);
}

// off -> onPending (CPU_ON accepted) -> on (thread takes the request) -> off (loop ended), and
// the answers a second CPU_ON and AFFINITY_INFO give in each state.
TEST(SMPStateTest, CPUOnWalksTheTargetThroughItsPowerStates) {
  SMPState smp(2);
  EXPECT_EQ(smp.callPSCI(0, 0, kAffinity, 1, 0, 0), PSCI::Action::ret(1));

  EXPECT_EQ(smp.callPSCI(0, 0, kCPUOn, 1, 0x4000'1000, 0x77),
            PSCI::Action::cpuOnAction(1, 0x4000'1000, 0x77));
  EXPECT_EQ(smp.powerStates()[1], PS::onPending);
  ASSERT_TRUE(smp.start[1]);
  // The last field is the epoch passed to callPSCI.
  EXPECT_EQ(*smp.start[1], (SMPState::StartRequest{0x4000'1000, 0x77, 0}));
  int running = 0;
  EXPECT_FALSE(smp.settled(running)) << "a start on its way";
  EXPECT_EQ(smp.callPSCI(0, 0, kCPUOn, 1, 0x5000, 0), PSCI::Action::ret(PSCI::onPending));
  EXPECT_EQ(smp.callPSCI(0, 0, kAffinity, 1, 0, 0), PSCI::Action::ret(2));

  std::optional<SMPState::StartRequest> taken;
  {
    // takeStartLocked expects the caller to hold the lock.
    std::lock_guard<std::mutex> lock(smp.lock);
    taken = smp.takeStartLocked(1);
  }
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->entry, 0x4000'1000u) << "the first request stands, the refused one is gone";
  EXPECT_EQ(smp.powerStates()[1], PS::on);
  EXPECT_TRUE(smp.secondaryRunning());
  EXPECT_FALSE(smp.start[1]);
  EXPECT_EQ(smp.callPSCI(0, 0, kCPUOn, 1, 0x5000, 0), PSCI::Action::ret(PSCI::alreadyOn));
  EXPECT_EQ(smp.callPSCI(1, 0, kAffinity, 1, 0, 0), PSCI::Action::ret(0));

  smp.finishRun(1);
  EXPECT_EQ(smp.powerStates()[1], PS::off);
  EXPECT_FALSE(smp.secondaryRunning());
  EXPECT_EQ(smp.callPSCI(0, 0, kCPUOn, 1, 0x6000, 0).kind, Kind::cpuOn) << "may start again";
}

TEST(SMPStateTest, AStartThatCannotBeTakenIsDroppedAndLeavesTheVCPUOff) {
  struct Case {
    const char* name;
    bool newerRun;
    bool stopPending;
  };
  const Case cases[] = {
      {"asked for in a run that has ended", true, false},
      {"a machine stop is pending", false, true},
  };
  for (const auto& c : cases) {
    SMPState smp(2);
    const int64_t epoch = smp.beginBootRun();
    ASSERT_EQ(smp.callPSCI(0, epoch, kCPUOn, 1, 0x1000, 0).kind, Kind::cpuOn) << c.name;
    if (c.newerRun) {
      smp.endBootRun();
      // Ending the run raises the epoch, so the request made with the old one no longer matches.
      EXPECT_EQ(smp.epoch, epoch + 1) << c.name;
    }
    if (c.stopPending) smp.recordPending({HVMachine::Stop::of(HVMachine::Stop::Kind::reset), {}});
    std::lock_guard<std::mutex> lock(smp.lock);
    EXPECT_FALSE(smp.takeStartLocked(1)) << c.name;
    // The refusal also takes back onPending; otherwise a later CPU_ON would keep being answered as
    // pending.
    EXPECT_EQ(smp.power[1], PS::off) << c.name;
    EXPECT_FALSE(smp.start[1]) << c.name;
    EXPECT_FALSE(smp.running[1]) << c.name;
  }
}

TEST(SMPStateTest, TheFirstStopRecordedIsKeptUntilTheNextBootRun) {
  SMPState smp(2);
  smp.recordPending({HVMachine::Stop::of(HVMachine::Stop::Kind::poweroff), {}});
  // The first record stays whole: the later one does not even fill in its empty error.
  smp.recordPending({std::nullopt, HVError::guest("later")});
  ASSERT_TRUE(smp.pending);
  ASSERT_TRUE(smp.pending->stop);
  EXPECT_EQ(*smp.pending->stop, HVMachine::Stop::of(HVMachine::Stop::Kind::poweroff));
  EXPECT_FALSE(smp.pending->error);
  int running = 0;
  // Not settled although no vCPU runs, because a stop is pending.
  EXPECT_FALSE(smp.settled(running));

  smp.beginBootRun();
  EXPECT_FALSE(smp.pending);
  EXPECT_TRUE(smp.runningSet()[0]);
}

TEST(SMPStateTest, RunningIdsListOnlyRunningVCPUsThatHaveAnIdentifier) {
  SMPState smp(3);
  smp.setId(0, 10);
  smp.setId(2, 12);
  smp.beginBootRun();
  smp.requestStart(1, smp.epoch);  // vCPU 1 has no identifier yet
  smp.requestStart(2, smp.epoch);
  EXPECT_EQ(smp.powerStates(), (std::vector<PS>{PS::on, PS::onPending, PS::onPending}));
  {
    std::lock_guard<std::mutex> lock(smp.lock);
    ASSERT_TRUE(smp.takeStartLocked(1));
    ASSERT_TRUE(smp.takeStartLocked(2));
  }
  std::array<hv_vcpu_t, HVMachine::maxCPUs> ids{};
  // The list is filled from the front and not by vCPU index: vCPU 1 is skipped, so slot 1 holds
  // the identifier of vCPU 2.
  ASSERT_EQ(smp.runningIds(ids), 2);
  EXPECT_EQ(ids[0], 10u);
  EXPECT_EQ(ids[1], 12u);
  int running = 0;
  EXPECT_TRUE(smp.settled(running));
  // settled counts vCPU 1 as well, hence 3 here against 2 identifiers above.
  EXPECT_EQ(running, 3);

  smp.shutDown();
  EXPECT_TRUE(smp.shuttingDown);
  smp.setId(2, std::nullopt);
  EXPECT_FALSE(smp.id(2));
  EXPECT_EQ(smp.id(0), std::optional<hv_vcpu_t>(10));
}

}  // namespace
}  // namespace davoz
