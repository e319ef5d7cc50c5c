/*
 * Checks a power button device that latches an event for the guest and pulses an interrupt line,
 * first alone and then attached to a machine. A press sets the event value 2 and drives the line
 * high then low; the guest's read at offset 0 returns the value and clears it. The later tests go
 * through requestPowerButton, which looks at whether the guest has enabled the button's SPI before
 * it presses. LineLog records the levels, and in the last test also forwards them to the machine's
 * interrupt controller.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/hypervisor/HypervisorTestControl.h"
#include "vmm/snapshot/tests/SnapshotConformance.h"
#include "vmm/machine/GEDPowerButton.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/machine/PL031.h"
#include "vmm/machine/tests/GuestProgram.h"
#include "vmm/machine/tests/LineLog.h"

namespace davoz {
namespace {

TEST(GEDPowerButtonTest, PressLatchesOnceAndPulsesTheLine) {
  auto line = machinetest::LineLog::make();
  GEDPowerButton ged(GEDPowerButton::defaultBase, GEDPowerButton::defaultSPI, line->line());
  EXPECT_EQ(ged.read(0, 4), 0u);
  ged.press();
  ged.press();
  // Two presses with no read between them give two full pulses but a single latched value, so the
  // guest sees 2 once while presses() counts both.
  EXPECT_EQ(line->levels(), (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(ged.presses(), 2);
  EXPECT_EQ(ged.pendingEvents(), 2u);  // does not clear
  EXPECT_EQ(ged.read(4, 4), 0u);       // other offsets read 0
  ged.write(0, 4, 0xFF);               // writes are ignored
  EXPECT_EQ(ged.read(0, 1), 2u);       // every access size alike; the read clears
  EXPECT_EQ(ged.read(0, 4), 0u);
  EXPECT_EQ(ged.pendingEvents(), 0u);
  // Without a line a press still latches.
  GEDPowerButton quiet(0, 36);
  quiet.press();
  EXPECT_EQ(quiet.read(0, 8), 2u);
}

TEST(GEDPowerButtonTest, SnapshotKeepsAnUnreadEvent) {
  GEDPowerButton a(0, 36);
  a.press();
  StateWriter w;
  a.snapshotSave(w);
  // The saved state is the latched value alone, as a 32-bit little-endian word. The press count is
  // not part of it, so the restored device reports 0 presses yet still hands the guest its unread
  // 2.
  EXPECT_EQ(w.data, (std::vector<uint8_t>{2, 0, 0, 0}));
  GEDPowerButton b(0, 36);
  StateReader r(w.data, "dev:0@b008000:ged");
  b.snapshotRestore(r, 1);
  EXPECT_EQ(b.presses(), 0);
  EXPECT_EQ(b.read(0, 4), 2u);
}

struct GEDTraits {
  using Device = GEDPowerButton;
  static std::shared_ptr<GEDPowerButton> make() {
    return std::make_shared<GEDPowerButton>(GEDPowerButton::defaultBase, GEDPowerButton::defaultSPI);
  }
  static void exercise(GEDPowerButton& ged) { ged.press(); }
};
INSTANTIATE_TYPED_TEST_SUITE_P(GED, SnapshotConformance, GEDTraits);

TEST(GEDPowerButtonTest, FindsOnlyAnExactGEDAmongDevices) {
  auto rtc = std::make_shared<PL031>(0, [] { return std::chrono::system_clock::time_point(); });
  auto first = std::make_shared<GEDPowerButton>(1, 36);
  auto second = std::make_shared<GEDPowerButton>(2, 36);
  std::vector<std::shared_ptr<MMIODevice>> none{rtc};
  // With no button in the list the result is null, which requestPowerButton below answers with
  // unavailable; with several, the first in list order wins.
  EXPECT_EQ(powerButtonDevice(none), nullptr);
  std::vector<std::shared_ptr<MMIODevice>> some{rtc, first, second};
  EXPECT_EQ(powerButtonDevice(some), first);
}

TEST(GEDPowerButtonTest, RequestPressesOnlyWhenTheGuestListens) {
  using namespace testing;
  auto ged = std::make_shared<GEDPowerButton>(GEDPowerButton::defaultBase, GEDPowerButton::defaultSPI);
  {
    // No interrupt controller: the enable state cannot be known, so the button is pressed.
    auto m = HVMachine::create(kRAM, 16, false, 1);
    EXPECT_EQ(isSPIEnabled(*m, ged->spi()), std::nullopt);
    EXPECT_EQ(requestPowerButton(*m, powerButtonDevice(m->devices())), PowerButtonResult::unavailable);
    m->attach(ged);
    EXPECT_EQ(powerButtonDevice(m->devices()), ged);
    EXPECT_EQ(requestPowerButton(*m, powerButtonDevice(m->devices())), PowerButtonResult::pressed);
    EXPECT_EQ(ged->read(0, 4), 2u);
  }
  auto m = HVMachine::create(kRAM, 16, true, 1);
  auto line = machinetest::LineLog::make();
  // The callback captures m by reference, so it is reset at the end of the test, before m goes out
  // of scope.
  line->onLevel = [&](bool level) { m->interrupts().setSPI(GEDPowerButton::defaultSPI, level); };
  ged = std::make_shared<GEDPowerButton>(GEDPowerButton::defaultBase, GEDPowerButton::defaultSPI, line->line());
  m->attach(ged);
  EXPECT_EQ(isSPIEnabled(*m, ged->spi()), false);
  EXPECT_EQ(requestPowerButton(*m, powerButtonDevice(m->devices())), PowerButtonResult::notArmed);
  // A notArmed answer must leave no trace: a latched event or a pulse here would reach a guest
  // that starts listening later.
  EXPECT_EQ(ged->pendingEvents(), 0u);
  EXPECT_TRUE(line->levels().empty());

  m->load(guestProgram("ged_enable"), kRAM);
  // The guest program runs until its hvc 0, and by then it has enabled this one SPI; the
  // neighbouring number stays disabled.
  ASSERT_EQ(m->run(kRAM, 0, 10000, false), HVMachine::Stop::hvc(0));
  EXPECT_EQ(isSPIEnabled(*m, ged->spi()), true);
  EXPECT_EQ(isSPIEnabled(*m, ged->spi() + 1), false);
  // Emptied so that the first entry checked below comes from the press.
  hvtest::clearGicLog();
  EXPECT_EQ(requestPowerButton(*m, powerButtonDevice(m->devices())), PowerButtonResult::pressed);
  EXPECT_EQ(line->levels(), (std::vector<bool>{true, false}));
  auto log = hvtest::gicLog();
  ASSERT_FALSE(log.empty());
  // SPIs start at INTID 32, so SPI 36 appears as 32 + 36 = 68.
  EXPECT_EQ(log.front().intid, 68u);
  EXPECT_EQ(ged->pendingEvents(), 2u);

  // A distributor that cannot be read counts as listening.
  ged->read(0, 4);
  hvtest::injectFailure("hv_gic_get_distributor_reg", HV_ERROR, std::nullopt, 1);
  EXPECT_EQ(requestPowerButton(*m, powerButtonDevice(m->devices())), PowerButtonResult::pressed);
  hvtest::clearFailures();
  line->onLevel = nullptr;
}

}  // namespace
}  // namespace davoz
