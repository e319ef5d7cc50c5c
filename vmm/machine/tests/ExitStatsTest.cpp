/*
 * Checks how ExitStats turns counter snapshots and access tables into report text, and how it
 * records accesses and hands them over. formatReport gets hand-filled input, so its output can be
 * compared to the letter. The recording tests go through recordMMIO and recordSysreg and then
 * takeTables, which empties the period's accesses but keeps the labels. The reporter test is about
 * the lifetime of the handle that startReporter returns, not about output.
 */
#include "vmm/machine/ExitStats.h"

#include <gtest/gtest.h>

#include "vmm/machine/PL011.h"

namespace davoz {
namespace {

// The label test expects pciLabel to give this type's bare name, without its namespaces, so
// renaming the struct changes the expected text.
struct NVMeController {
  virtual ~NVMeController() = default;
};

// Builds a later snapshot from an earlier one, so the report has to subtract to get the delta
// back.
ExitStats::Snapshot plus(ExitStats::Snapshot a, const ExitStats::Snapshot& b) {
  for (int i = 0; i < ExitStats::counters; ++i) a[i] += b[i];
  return a;
}

TEST(ExitStatsTest, ReportLinesForEachVCPU) {
  using X = ExitStats;
  // Times read as nanoseconds over a 2.0 s period: run is 1'000'000'000 of 2'000'000'000, hence
  // 50.0%, and the 16 exits make 8/s.
  X::Snapshot delta{};
  delta[X::kindCountBase + int(X::Kind::canceled)] = 4;
  delta[X::kindTimeBase + int(X::Kind::canceled)] = 4'000;
  delta[X::kindCountBase + int(X::Kind::wfi)] = 2;
  delta[X::kindTimeBase + int(X::Kind::wfi)] = 400'000'000;
  delta[X::kindCountBase + int(X::Kind::mmio)] = 10;
  delta[X::kindTimeBase + int(X::Kind::mmio)] = 20'000;
  delta[X::run] = 1'000'000'000;
  delta[X::sleepTime] = 300'000'000;
  delta[X::imm] = 3;
  delta[X::shortWait] = 1;
  delta[X::sleep] = 2;
  delta[X::endTok] = 1;
  delta[X::endDeadline] = 1;
  delta[X::spinTime] = 20'000'000;
  delta[X::wakeLatency] = 30'000;
  delta[X::timerLate] = 5'000;
  // Non-zero starting values make the text match only if the report takes differences. cpu1 gets
  // the same snapshot twice and must show zeros.
  X::Snapshot previous{};
  previous[X::run] = 123'456;
  previous[X::kindCountBase + int(X::Kind::mmio)] = 77;
  previous[X::imm] = 9;
  X::Snapshot now = plus(previous, delta);
  now[X::wakeLatencyMax] = 30'000;  // maxima are shown as they stand, not as differences
  now[X::timerLateMax] = 5'000;

  // Exit cost leaves sleep out: 400'024'000 of handling less 300'000'000 asleep is 100'024'000, or
  // 5.0% of 2 s. wfiCPU does the same per WFI: (400'000'000 - 300'000'000) / 2 is 50000.0us.
  std::string text = X::formatReport(1700000000.1234, 2.0, {now, previous}, {previous, previous},
                                     {}, {}, {});
  EXPECT_EQ(text,
            "[exits 1700000000.123] cpu0 run=50.0% sleep=15.0% exitcost=5.0% exits=8/s "
            "kick=4/1.0us wfi=2/200000.0us mmio=10/2.0us | wfi: imm=3 short=1 sleep=2 "
            "end[tok=1 nudge=0 poll=0 dl=1] idle[nudge=0 poll=0] spin=0/1.0% "
            "wakeLat=30.0/max30us timerLate=5.0/max5us wfiCPU=50000.0us\n"
            "[exits 1700000000.123] cpu1 run=0.0% sleep=0.0% exitcost=0.0% exits=0/s  | wfi: "
            "imm=0 short=0 sleep=0 end[tok=0 nudge=0 poll=0 dl=0] idle[nudge=0 poll=0] "
            "spin=0/0.0% wakeLat=0.0/max0us timerLate=0.0/max0us wfiCPU=0.0us\n");
}

TEST(ExitStatsTest, MMIOAndSysregLinesShowTheSixBusiest) {
  // Only the addresses of these elements matter, as table keys. Device 6 has 10 - 6 = 4 accesses,
  // the fewest, and drops out of both lists.
  int devs[7];
  ExitStats::MMIOTable mmio;
  // The mmio list sums a device's registers, 10 + 1 = 11 for D0, while the top list ranks each
  // register and direction by itself.
  mmio[{&devs[0], 0x0, true}] = {10, 10'000};
  mmio[{&devs[0], 0x4, false}] = {1, 1'000};
  for (int i = 1; i < 7; ++i) {
    uint64_t count = static_cast<uint64_t>(10 - i);
    mmio[{&devs[i], 0x10 * static_cast<uint64_t>(i), false}] = {count, count * 2'000};
  }
  ExitStats::LabelTable labels;
  for (int i = 0; i < 7; ++i) {
    // Device 1 has no label, so the report prints ? for it.
    if (i != 1) labels[&devs[i]] = "D" + std::to_string(i);
  }
  ExitStats::SysregTable sysregs = {{0x30c9a, 5}, {0x1, 2}};
  std::string text = ExitStats::formatReport(5.0, 1.0, {}, {}, mmio, sysregs, labels);
  EXPECT_EQ(text,
            "[exits 5.000] mmio D0=11/1.0us ?=9/2.0us D2=8/2.0us D3=7/2.0us D4=6/2.0us "
            "D5=5/2.0us | top D0+0x0w=10 ?+0x10r=9 D2+0x20r=8 D3+0x30r=7 D4+0x40r=6 "
            "D5+0x50r=5\n"
            "[exits 5.000] sysreg 0x30c9a=5 0x1=2\n");
  EXPECT_EQ(ExitStats::formatReport(5.0, 1.0, {}, {}, {}, {}, {}), "");
}

TEST(ExitStatsTest, RecordedAccessesAreLabelledAndTakenPerPeriod) {
  ExitStats::MMIOTable mmio;
  ExitStats::SysregTable sysregs;
  ExitStats::LabelTable labels;
  ExitStats stats;

  PL011 uart(0x0B00'0000);
  NVMeController nvme;
  stats.recordMMIO(uart, 0x18, false, 100);
  // Same device, offset and direction as the call before, so both land in one entry with 100 + 50
  // = 150 ticks.
  stats.recordMMIO(uart, 0x18, false, 50);
  // The offset needs more than 32 bits; the report text below shows that none are cut off.
  stats.recordMMIO(&nvme, [&] { return ExitStats::pciLabel(nvme); }, (2ULL << 32) + 0x10, true, 7);
  stats.recordSysreg(0x1234);
  stats.recordSysreg(0x1234);
  stats.takeTables(mmio, sysregs, labels);
  EXPECT_EQ(labels[&uart], "PL011@0xb000000");
  EXPECT_EQ(labels[&nvme], "pci:NVMeController");
  ExitStats::Entry e = mmio[{&uart, 0x18, false}];
  EXPECT_EQ(e.count, 2u);
  EXPECT_EQ(e.ticks, 150u);
  EXPECT_EQ(sysregs[0x1234], 2u);
  std::string text = ExitStats::formatReport(0, 1.0, {}, {}, mmio, {}, labels);
  EXPECT_NE(text.find("pci:NVMeController+0x200000010w=1"), std::string::npos) << text;

  // The tables still hold the first period's entries, so finding them empty shows that takeTables
  // replaces their contents.
  stats.takeTables(mmio, sysregs, labels);
  EXPECT_TRUE(mmio.empty());
  EXPECT_TRUE(sysregs.empty());
  EXPECT_EQ(labels.size(), 2u);  // labels are kept for good
}

// Two machines in one process keep their own tables, and each may run its own reporter.
TEST(ExitStatsTest, EachObjectKeepsItsOwnTablesAndReporter) {
  ExitStats first, second;
  int dev = 0;
  first.recordMMIO(&dev, [] { return std::string("D"); }, 0x8, false, 3);
  first.recordSysreg(0x42);
  ExitStats::MMIOTable mmio;
  ExitStats::SysregTable sysregs;
  ExitStats::LabelTable labels;
  second.takeTables(mmio, sysregs, labels);
  EXPECT_TRUE(mmio.empty());
  EXPECT_TRUE(sysregs.empty());
  EXPECT_TRUE(labels.empty());
  first.takeTables(mmio, sysregs, labels);
  EXPECT_EQ(mmio.size(), 1u);
  EXPECT_EQ(sysregs[0x42], 1u);
  EXPECT_EQ(labels[&dev], "D");

  auto reporter = first.startReporter({std::make_shared<ExitStats::Block>()}, 3600);
  ASSERT_TRUE(reporter);
  EXPECT_FALSE(first.startReporter({}, 3600)) << "one reporter per object";
  auto other = second.startReporter({}, 3600);
  EXPECT_TRUE(other);
  // Dropping the handle frees the slot; while it is held, another start on the same object is
  // refused.
  reporter.reset();
  EXPECT_TRUE(first.startReporter({}, 3600)) << "a released reporter can be started again";
}

TEST(ExitStatsTest, ReportPeriodAndKinds) {
  // Small values are raised to 0.2. Null, or text that is not a number from its first to its last
  // character, gives 1.0.
  EXPECT_DOUBLE_EQ(ExitStats::periodFromText("0.05"), 0.2);
  EXPECT_DOUBLE_EQ(ExitStats::periodFromText("2.5"), 2.5);
  EXPECT_DOUBLE_EQ(ExitStats::periodFromText(" 2"), 1.0);
  EXPECT_DOUBLE_EQ(ExitStats::periodFromText("2s"), 1.0);
  EXPECT_DOUBLE_EQ(ExitStats::periodFromText(nullptr), 1.0);
  EXPECT_STREQ(ExitStats::label(ExitStats::Kind::canceled), "kick");
  // Index 7 is the last kind; 8 is past the end and gives no value.
  EXPECT_EQ(ExitStats::kind(7), ExitStats::Kind::other);
  EXPECT_EQ(ExitStats::kind(8), std::nullopt);
}

}  // namespace
}  // namespace davoz
