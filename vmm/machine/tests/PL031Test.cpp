/*
 * Drives the clock device through its register window with a wall clock moved by hand, so counter
 * values can be checked exactly and no test waits. The counter is the host's time plus an offset
 * that a load write sets. Reading the counter also latches a match, so tests read it before they
 * look at the interrupt state. `LineLog` records the levels driven. Saving and restoring is
 * covered twice, once by hand and once by the shared conformance suite, and a guest program
 * finally reads the clock from inside a machine.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "vmm/snapshot/SuspendError.h"
#include "vmm/snapshot/tests/SnapshotConformance.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/machine/PL011.h"
#include "vmm/machine/PL031.h"
#include "vmm/machine/tests/GuestProgram.h"
#include "vmm/machine/tests/LineLog.h"

namespace davoz {
namespace {

using std::chrono::seconds;
using TimePoint = std::chrono::system_clock::time_point;

// A wall clock the test moves by hand.
struct ManualClock {
  // Shared with the functions `now` returns, so they stay valid after the `ManualClock` itself is
  // gone, as when one is made from a temporary.
  std::shared_ptr<std::atomic<int64_t>> ms = std::make_shared<std::atomic<int64_t>>(0);
  explicit ManualClock(int64_t startSeconds) { ms->store(startSeconds * 1000); }
  PL031::Now now() const {
    auto p = ms;
    return [p] { return TimePoint(std::chrono::milliseconds(p->load())); };
  }
  void advanceMs(int64_t d) { *ms += d; }
};

using machinetest::LineLog;

constexpr int64_t kT0 = 1'765'000'000;

TEST(PL031Test, ResetValuesAndIdentification) {
  ManualClock clock(kT0);
  PL031 rtc(PL031::defaultBase, clock.now());
  struct Case {
    uint64_t offset, value;
  };
  const Case cases[] = {
      {0x000, kT0},  {0x004, 0},    {0x008, 0},    {0x00C, 1},    {0x010, 0},
      {0x014, 0},   {0x018, 0},     {0x01C, 0},     {0x020, 0},     {0xFE0, 0x31},
      {0xFE4, 0x10}, {0xFE8, 0x14}, {0xFEC, 0x00},  {0xFF0, 0x0D},  {0xFF4, 0xF0},
      {0xFF8, 0x05}, {0xFFC, 0xB1}, {0xFDC, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(rtc.read(c.offset, 4), c.value) << std::hex << c.offset;
  EXPECT_EQ(rtc.size(), 4096u);
}

TEST(PL031Test, LoadRegisterSetsTheCounterWhichFollowsTheHostClock) {
  ManualClock clock(kT0);
  PL031 rtc(0, clock.now());
  // Loading 400 ms into a host second shows that the counter steps when the host's second changes,
  // not a full second after the load: 400 + 599 = 999 ms is still 1000, and one millisecond more
  // gives 1001.
  clock.advanceMs(400);
  rtc.write(0x008, 4, 1000);
  EXPECT_EQ(rtc.read(0x000, 4), 1000u);
  EXPECT_EQ(rtc.read(0x008, 4), 1000u);
  clock.advanceMs(599);  // same host second
  EXPECT_EQ(rtc.read(0x000, 4), 1000u);
  clock.advanceMs(1);
  EXPECT_EQ(rtc.read(0x000, 4), 1001u);
  clock.advanceMs(5000);
  EXPECT_EQ(rtc.read(0x000, 4), 1006u);
  // CR is stored but never stops the counter.
  rtc.write(0x00C, 4, 0xFE);
  // Only bit 0 is kept, and 0xFE has it clear.
  EXPECT_EQ(rtc.read(0x00C, 4), 0u);
  clock.advanceMs(1000);
  EXPECT_EQ(rtc.read(0x000, 4), 1007u);
  // A value above 2^31 loads as unsigned; the counter wraps at 32 bits.
  rtc.write(0x008, 4, 0xFFFF'FFFF);
  clock.advanceMs(1000);
  EXPECT_EQ(rtc.read(0x000, 4), 0u);
}

TEST(PL031Test, MatchLatchesAndTheLineFollowsOnlyMaskAndClearWrites) {
  ManualClock clock(kT0);
  auto line = LineLog::make();
  PL031 rtc(0, clock.now(), line->line());
  // MR = 0 never matches.
  rtc.write(0x008, 4, 0);
  // The read is needed, as it is what compares the counter with the match register and latches the
  // result.
  rtc.read(0x000, 4);
  EXPECT_EQ(rtc.read(0x014, 4), 0u);

  rtc.write(0x004, 4, 50);
  rtc.write(0x008, 4, 49);
  rtc.read(0x000, 4);
  EXPECT_EQ(rtc.read(0x014, 4), 0u);  // 49 < 50
  clock.advanceMs(1000);
  rtc.read(0x000, 4);
  EXPECT_EQ(rtc.read(0x014, 4), 1u);
  // The match is latched but masked, so the raw status reads 1 and the masked status 0.
  EXPECT_EQ(rtc.read(0x018, 4), 0u);
  EXPECT_TRUE(line->levels().empty());  // a DR read never drives the line
  // Unmasking a match that is already latched raises the line at once; of 0xFF only bit 0 is
  // stored.
  rtc.write(0x010, 4, 0xFF);
  EXPECT_EQ(rtc.read(0x010, 4), 1u);
  EXPECT_EQ(rtc.read(0x018, 4), 1u);
  EXPECT_EQ(line->levels(), (std::vector<bool>{true}));
  rtc.write(0x01C, 4, 2);  // bit 0 clear: nothing
  EXPECT_EQ(rtc.read(0x014, 4), 1u);
  rtc.write(0x01C, 4, 1);
  EXPECT_EQ(rtc.read(0x014, 4), 0u);
  EXPECT_EQ(line->levels(), (std::vector<bool>{true, false}));
}

TEST(PL031Test, RestoredOffsetKeepsCountingWithTheHostClock) {
  ManualClock clock(kT0);
  PL031 a(0, clock.now());
  a.write(0x008, 4, static_cast<uint64_t>(kT0 - 100));
  a.write(0x010, 4, 1);
  a.write(0x004, 4, 7);
  StateWriter w;
  a.snapshotSave(w);
  EXPECT_EQ(w.data.size(), 28u);

  // An hour passes between saving and restoring. The offset of -100 seconds is what survives, not
  // the counter value, so the restored clock reads 3600 seconds later.
  clock.advanceMs(3600 * 1000);
  auto line = LineLog::make();
  PL031 b(0, clock.now(), line->line());
  StateReader r(w.data, "dev:0@9010000:pl031");
  b.snapshotRestore(r, 1);
  // Restoring must not touch the line; the level is driven only once `snapshotResumed` is called.
  EXPECT_TRUE(line->levels().empty());
  EXPECT_EQ(b.read(0x000, 4), static_cast<uint64_t>(kT0 + 3600 - 100));
  // The counter is far above 7 by now and still matches: the comparison is at or above, not equal.
  EXPECT_EQ(b.read(0x004, 4), 7u);
  b.snapshotResumed();
  EXPECT_EQ(line->levels(), (std::vector<bool>{true}));  // RIS was set by the DR read above
}

struct PL031Traits {
  using Device = PL031;
  static std::shared_ptr<PL031> make() {
    return std::make_shared<PL031>(PL031::defaultBase, ManualClock(kT0).now());
  }
  // Moves the state away from its reset values, so a field lost in a snapshot can be noticed. The
  // counter at 5 is past the match value 3, so the read latches a match, which the mask write then
  // lets through.
  static void exercise(PL031& rtc) {
    rtc.write(0x008, 4, 5);
    rtc.write(0x004, 4, 3);
    rtc.read(0x000, 4);
    rtc.write(0x010, 4, 1);
    rtc.write(0x00C, 4, 0);
  }
};
INSTANTIATE_TYPED_TEST_SUITE_P(PL031, SnapshotConformance, PL031Traits);

// A guest program prints through the console UART and reads the clock.
TEST(PL031Test, GuestPrintsThroughPL011AndReadsTheClock) {
  using namespace testing;
  auto m = HVMachine::create(kRAM, 16, false, 1);
  std::string printed;
  auto uart = std::make_shared<PL011>(VirtMap::uart,
                                      [&](uint8_t b) { printed.push_back(static_cast<char>(b)); });
  // Never advanced, so the guest reads exactly `kT0` however long the run takes.
  ManualClock clock(kT0);
  auto rtc = std::make_shared<PL031>(PL031::defaultBase, clock.now());
  m->attach(uart);
  m->attach(rtc);
  m->load(guestProgram("console_clock"), kRAM);
  EXPECT_EQ(m->run(kRAM, 0, 100000, false), HVMachine::Stop::hvc(0));
  EXPECT_EQ(printed, "Merhaba\n");
  // The UART keeps its own copy of the output, checked apart from what the callback received.
  auto out = uart->output();
  EXPECT_EQ(std::string(out.begin(), out.end()), "Merhaba\n");
  EXPECT_EQ(guestU64(*m, kResults + 0x00), static_cast<uint64_t>(kT0));
  EXPECT_EQ(guestU64(*m, kResults + 0x08), 1000u);
  EXPECT_EQ(guestU64(*m, kResults + 0x10), 1000u);
}

}  // namespace
}  // namespace davoz
