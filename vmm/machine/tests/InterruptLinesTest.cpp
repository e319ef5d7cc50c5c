// The lines and the MSI target the machine hands its devices: what they drive on the GIC, and
// that they outlive the machine harmlessly.
#include <gtest/gtest.h>

#include "platform/hypervisor/HypervisorTestControl.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/machine/VirtMap.h"

namespace davoz {
namespace {

using hvtest::GicEvent;

GicEvent spiEvent(uint32_t intid, bool level) {
  GicEvent e;
  e.intid = intid;
  e.level = level;
  return e;
}

// Shared peripheral interrupts begin at ID 32 on a GIC, so SPI 5 must show up in the log as 32 + 5
// = 37.
TEST(InterruptLines, AnSPILineDrivesItsInterruptID) {
  auto machine = HVMachine::create(VirtMap::ram, 16, true, 1);
  const IRQLine line = machine->interrupts().spiLine(5);
  ASSERT_TRUE(line.connected());
  // Cleared after the machine exists, so the comparison below sees just the two edges driven
  // through the line.
  hvtest::clearGicLog();
  line.set(true);
  line.set(false);
  EXPECT_EQ(hvtest::gicLog(), (std::vector<GicEvent>{spiEvent(37, true), spiEvent(37, false)}));
}

TEST(InterruptLines, ARefusedLevelOnlyLosesThatEdge) {
  auto machine = HVMachine::create(VirtMap::ram, 16, true, 1);
  const IRQLine line = machine->interrupts().spiLine(5);
  hvtest::clearGicLog();
  // The injected failure meets both calls below. The line swallows the error, since a device has
  // no way to handle it, while `setSPI` throws it to its caller.
  hvtest::injectFailure("hv_gic_set_spi", HV_ERROR, std::nullopt, 2);
  EXPECT_NO_THROW(line.set(true));
  EXPECT_THROW(machine->interrupts().setSPI(5, true), HVError) << "the direct call still reports it";
  hvtest::clearFailures();
  EXPECT_FALSE(machine->interrupts().anyLineHeld()) << "the refused edge left no held line";
  // The same level is sent again and now counts as held, so the refused attempt was not remembered
  // as delivered.
  line.set(true);
  EXPECT_TRUE(machine->interrupts().anyLineHeld());
}

TEST(InterruptLines, TheMSITargetSendsTheMessage) {
  auto machine = HVMachine::create(VirtMap::ram, 16, true, 1);
  ASSERT_TRUE(machine->hasMSI());
  const MSITarget target = machine->interrupts().msiTarget();
  ASSERT_TRUE(target.connected());
  hvtest::clearGicLog();
  target.send(VirtMap::gicMSIDoorbell, VirtMap::msiIntidBase + 3);
  auto log = hvtest::gicLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].kind, GicEvent::Kind::msi);
  EXPECT_EQ(log[0].intid, VirtMap::msiIntidBase + 3);
}

TEST(InterruptLines, LinesOfAGoneMachineDoNothing) {
  auto machine = HVMachine::create(VirtMap::ram, 16, true, 1);
  const IRQLine line = machine->interrupts().spiLine(5);
  const MSITarget target = machine->interrupts().msiTarget();
  // `reset` drops the test's own reference. If the line or the target held a strong one, `weak`
  // would not expire and the checks below would prove nothing.
  std::weak_ptr<HVMachine> weak = machine;
  machine.reset();
  ASSERT_TRUE(weak.expired()) << "the lines do not keep the machine";
  hvtest::clearGicLog();
  line.set(true);
  target.send(VirtMap::gicMSIDoorbell, VirtMap::msiIntidBase);
  EXPECT_TRUE(hvtest::gicLog().empty());
}

TEST(InterruptLines, AStandaloneSetOfLinesHandsOutUnconnectedOnes) {
  // Built on the stack with no `shared_ptr` owning it, so nothing could tell a line that the
  // object had gone.
  InterruptLines lines(false, false, [] {});
  EXPECT_FALSE(lines.spiLine(5).connected());
  EXPECT_FALSE(lines.msiTarget().connected());
}

}  // namespace
}  // namespace davoz
