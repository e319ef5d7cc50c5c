/*
 * Feeds PSCI calls to the decoder as plain register values and compares the action that comes
 * back, with no machine, vCPU or thread behind it. A table drives dispatch, which needs the call,
 * the caller's index and the power state of each vCPU, and answers either with a value for the
 * guest or with work for the host, such as a start or a reset. The remaining tests pin down the
 * affinity mapping and the text form of actions.
 */
#include "vmm/machine/PSCI.h"

#include <gtest/gtest.h>

#include <vector>

namespace davoz {
namespace {

using PS = PSCI::PowerState;
using Kind = PSCI::Action::Kind;

// One call and its answer. The length of states is also the vCPU count that targets are checked
// against: with two entries, target 2 and target 0x100 (Aff1 = 1, so index 256) both give -2.
struct Case {
  const char* name;
  uint64_t fn, x1, x2, x3;
  int caller;
  std::vector<PS> states;
  PSCI::Action expected;
};

TEST(PSCITest, DispatchAnswersEveryFunction) {
  // vCPU 0 is on in all three lists and only vCPU 1 differs, so the same CPU_ON for target 1 is
  // accepted, answered -5 or answered -4 depending on the list.
  const std::vector<PS> twoOff = {PS::on, PS::off};
  const std::vector<PS> twoPending = {PS::on, PS::onPending};
  const std::vector<PS> twoOn = {PS::on, PS::on};
  // Bit 30 of fn selects the 64-bit form. Without it the arguments are cut to 32 bits, so a
  // context of 0x1'0000'0005 arrives as 5 and an x1 of 0xFFFF'FFFF'0000'0001 names vCPU 1.
  const std::vector<Case> cases = {
      {"version", 0x84000000, 0, 0, 0, 0, twoOff, PSCI::Action::ret(0x10000)},
      {"suspend 32", 0x84000001, 1, 2, 3, 0, twoOff, PSCI::Action::of(Kind::suspend)},
      {"suspend 64", 0xC4000001, 0, 0, 0, 1, twoOn, PSCI::Action::of(Kind::suspend)},
      {"cpu off on boot vCPU is denied", 0x84000002, 0, 0, 0, 0, twoOn, PSCI::Action::ret(-3)},
      {"cpu off on secondary", 0x84000002, 0, 0, 0, 1, twoOn, PSCI::Action::of(Kind::cpuOff)},
      {"cpu on off target", 0xC4000003, 1, 0x40001000, 0x77, 0, twoOff,
       PSCI::Action::cpuOnAction(1, 0x40001000, 0x77)},
      {"cpu on 32-bit truncates entry and context", 0x84000003, 1, 0xFFFF'0000'4000'2000,
       0x1'0000'0005, 0, twoOff, PSCI::Action::cpuOnAction(1, 0x40002000, 5)},
      {"cpu on pending target", 0xC4000003, 1, 0x1000, 0, 0, twoPending, PSCI::Action::ret(-5)},
      {"cpu on running target", 0xC4000003, 1, 0x1000, 0, 0, twoOn, PSCI::Action::ret(-4)},
      {"cpu on Aff2 set", 0xC4000003, 0x10000, 0x1000, 0, 0, twoOff, PSCI::Action::ret(-2)},
      {"cpu on Aff3 set", 0xC4000003, 0x1'0000'0001, 0x1000, 0, 0, twoOff, PSCI::Action::ret(-2)},
      {"cpu on Aff1 beyond count", 0xC4000003, 0x100, 0x1000, 0, 0, twoOff, PSCI::Action::ret(-2)},
      {"cpu on index beyond count", 0xC4000003, 2, 0x1000, 0, 0, twoOff, PSCI::Action::ret(-2)},
      {"cpu on ignores bit 31", 0xC4000003, 0x80000001, 0x1000, 9, 0, twoOff,
       PSCI::Action::cpuOnAction(1, 0x1000, 9)},
      {"cpu on 32-bit ignores upper bits of x1", 0x84000003, 0xFFFF'FFFF'0000'0001, 0x1000, 0, 0,
       twoOff, PSCI::Action::cpuOnAction(1, 0x1000, 0)},
      {"affinity info off", 0xC4000004, 1, 0, 0, 0, twoOff, PSCI::Action::ret(1)},
      {"affinity info on", 0x84000004, 0, 0, 0, 1, twoOn, PSCI::Action::ret(0)},
      {"affinity info pending", 0x84000004, 1, 0, 0, 0, twoPending, PSCI::Action::ret(2)},
      {"affinity info level 1", 0xC4000004, 1, 1, 0, 0, twoOff, PSCI::Action::ret(-2)},
      {"affinity info bad target", 0xC4000004, 5, 0, 0, 0, twoOff, PSCI::Action::ret(-2)},
      {"migrate info type", 0x84000006, 0, 0, 0, 0, twoOff, PSCI::Action::ret(2)},
      {"migrate info type 64", 0xC4000006, 0, 0, 0, 0, twoOff, PSCI::Action::ret(2)},
      {"system off", 0x84000008, 0, 0, 0, 1, twoOn, PSCI::Action::of(Kind::systemOff)},
      {"system reset", 0x84000009, 0, 0, 0, 0, twoOff, PSCI::Action::of(Kind::systemReset)},
      {"features of system reset", 0x8400000A, 0x84000009, 0, 0, 0, twoOff, PSCI::Action::ret(0)},
      {"features of cpu suspend", 0x8400000A, 0xC4000001, 0, 0, 0, twoOff, PSCI::Action::ret(0)},
      {"features of system reset2", 0x8400000A, 0x84000012, 0, 0, 0, twoOff, PSCI::Action::ret(-1)},
      {"features of 64-bit system off", 0x8400000A, 0xC4000008, 0, 0, 0, twoOff,
       PSCI::Action::ret(-1)},
      {"migrate is not supported", 0x84000005, 0, 0, 0, 0, twoOff, PSCI::Action::ret(-1)},
      {"upper bits of fn ignored", 0xFFFF'FFFF'8400'0000, 0, 0, 0, 0, twoOff,
       PSCI::Action::ret(0x10000)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PSCI::dispatch(c.fn, c.x1, c.x2, c.x3, c.caller, c.states), c.expected) << c.name;
  }
}

TEST(PSCITest, AffinityAndIndex) {
  EXPECT_EQ(PSCI::affinity(3), 3u);
  EXPECT_EQ(PSCI::affinity(0x10005), 5u);
  EXPECT_EQ(PSCI::index(0x8000'0003, 4), 3);
  // Aff1 counts in steps of 256: 0x103 is 1 * 256 + 3 = 259, which fits 300 vCPUs but not the 8 of
  // the next line.
  EXPECT_EQ(PSCI::index(0x103, 300), 259);
  EXPECT_EQ(PSCI::index(0x103, 8), std::nullopt);
  EXPECT_EQ(PSCI::index(0xFF00'0000'0001ULL, 2), 1);  // bits 40-63 ignored
  EXPECT_EQ(PSCI::index(0x10'0000'0001ULL, 2), std::nullopt);  // Aff3
  EXPECT_EQ(PSCI::powerState(2), PS::onPending);
  EXPECT_EQ(PSCI::powerState(3), std::nullopt);
}

TEST(PSCITest, ActionText) {
  EXPECT_EQ(PSCI::Action::ret(-3).toString(), "ret(-3)");
  // Numbers are printed in decimal, so entry 0x1000 reads 4096.
  EXPECT_EQ(PSCI::Action::cpuOnAction(1, 0x1000, 7).toString(),
            "cpuOn(target: 1, entry: 4096, context: 7)");
  EXPECT_EQ(PSCI::Action::of(Kind::systemReset).toString(), "systemReset");
}

}  // namespace
}  // namespace davoz
