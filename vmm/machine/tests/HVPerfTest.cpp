#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "base/testing/Threads.h"
#include "vmm/machine/HVPerf.h"
#include "vmm/machine/MonitorSettings.h"

namespace davoz {
namespace {

// The reporter's threads: a sanitizer's runtime may start threads of its own in the process.
int threadCount() { return base::testing::threadsNamed("hvperf"); }

// A reporter left running sleeps for an hour, far past this wait.
bool threadCountSettlesAt(int count) {
  return base::testing::threadsSettleAt("hvperf", count, std::chrono::seconds(2));
}

TEST(HVPerf, TheCountersFollowTheSwitch) {
  for (const bool on : {true, false}) {
    HVPerf::Counters perf(on);
    EXPECT_EQ(perf.enabled(), on);
  }
  EXPECT_FALSE(HVPerf::Counters(MonitorSettings{}.perf).enabled()) << "off by default";
}

TEST(HVPerf, ReporterStartsOneThreadOnlyWhenEnabled) {
  const int before = threadCount();
  {
    HVPerf::Counters perf(true);
    auto reporter = perf.startReporter(3600);
    ASSERT_TRUE(reporter);
    // The new thread names itself as it starts.
    EXPECT_TRUE(threadCountSettlesAt(before + 1));
    EXPECT_FALSE(perf.startReporter(3600)) << "one reporter per counters";
    EXPECT_TRUE(perf.reporterStarted());
    // Other counters of the same process have their own.
    HVPerf::Counters other(true);
    auto second = other.startReporter(3600);
    EXPECT_TRUE(second);
    EXPECT_TRUE(threadCountSettlesAt(before + 2));
  }
  EXPECT_TRUE(threadCountSettlesAt(before));

  HVPerf::Counters perf(true);
  for (double bad : {0.0, -5.0, std::nan(""), HUGE_VAL}) EXPECT_FALSE(perf.startReporter(bad)) << bad;
  EXPECT_FALSE(perf.reporterStarted());
  HVPerf::Counters off(false);
  EXPECT_FALSE(off.startReporter(3600)) << "started while off";
  EXPECT_FALSE(off.reporterStarted());
  EXPECT_EQ(threadCount(), before);
}

// Released in the middle of an hour's sleep, the reporter is woken and joined, and a new one
// may start; many times over.
TEST(HVPerf, ReleasingTheReporterJoinsItsThread) {
  HVPerf::Counters perf(true);
  const int before = threadCount();
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    auto reporter = perf.startReporter(3600);
    ASSERT_TRUE(reporter);
    EXPECT_TRUE(perf.reporterStarted());
    reporter.reset();
    EXPECT_FALSE(perf.reporterStarted());
    ASSERT_TRUE(threadCountSettlesAt(before));
  }
}

// The reporter writes to this process's standard error, so it runs in a child.
TEST(HVPerf, ReporterWritesALinePerInterval) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // The first line is read back through a pipe as it comes, however long a busy machine
        // keeps the reporter's thread waiting, and then shown on the real standard error.
        int fds[2];
        if (::pipe(fds) != 0) _exit(1);
        const int saved = ::dup(STDERR_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        HVPerf::Counters perf(true);
        perf.gpu().add(4'000'000);
        auto reporter = perf.startReporter(0.05);
        std::string line;
        char c = 0;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
        line += '\n';
        (void)!::write(saved, line.data(), line.size());
        _exit(7);
      },
      ::testing::ExitedWithCode(7), "\\[perf 0s\\] scan=0/.* gpu=1/4\\.00ms/max4\\.0 vsync=0/");
}

TEST(HVPerf, MeasureRecordsEachRunAlsoWhenTheBodyThrows) {
  HVPerf::Counters perf(true);
  EXPECT_EQ(HVPerf::measure(&perf, &HVPerf::Counters::present, [] { return 42; }), 42);
  EXPECT_THROW(HVPerf::measure(&perf, &HVPerf::Counters::present, []() -> int { throw std::runtime_error("x"); }),
               std::runtime_error);
  HVPerf::add(&perf, &HVPerf::Counters::gpu, 5);
  EXPECT_EQ(perf.present().takeTotals().count, 2);
  EXPECT_EQ(perf.gpu().takeTotals().total, 5u);
  EXPECT_EQ(perf.frame().takeTotals().count, 0) << "only the picked stage";
}

TEST(HVPerf, MeasureOnlyRunsTheBodyWhenOffOrAbsent) {
  HVPerf::Counters off(false);
  for (HVPerf::Counters* perf : {&off, static_cast<HVPerf::Counters*>(nullptr)}) {
    int runs = 0;
    EXPECT_EQ(HVPerf::measure(perf, &HVPerf::Counters::input, [&] { return ++runs; }), 1);
    HVPerf::measure(perf, &HVPerf::Counters::input, [&] { ++runs; });
    HVPerf::add(perf, &HVPerf::Counters::input, 9);
    EXPECT_EQ(runs, 2);
  }
  EXPECT_EQ(off.input().takeTotals().count, 0);
}

TEST(HVPerf, ReportListsEveryStageInOrderAndStartsANewInterval) {
  HVPerf::Counters perf(true);
  perf.scan().add(1'000'000);
  perf.scan().add(2'500'000);
  perf.vsync().add(16'666'667);
  EXPECT_EQ(perf.reportLine(5.9),
            "[perf 5s] scan=2/1.75ms/max2.5 frame=0/0.00ms/max0.0 present=0/0.00ms/max0.0"
            " drawn=0/0.00ms/max0.0 preview=0/0.00ms/max0.0 input=0/0.00ms/max0.0"
            " gpu=0/0.00ms/max0.0 vsync=1/16.67ms/max16.7");
  EXPECT_EQ(perf.reportLine(5),
            "[perf 5s] scan=0/0.00ms/max0.0 frame=0/0.00ms/max0.0 present=0/0.00ms/max0.0"
            " drawn=0/0.00ms/max0.0 preview=0/0.00ms/max0.0 input=0/0.00ms/max0.0"
            " gpu=0/0.00ms/max0.0 vsync=0/0.00ms/max0.0");
  HVPerf::Counters other(true);
  other.scan().add(1);
  EXPECT_EQ(perf.scan().takeTotals().count, 0) << "each run's counters are its own";
}

TEST(HVPerf, StageTotalsWrapAndKeepTheMaximum) {
  HVPerf::Stage stage("t");
  stage.add(~0ull);
  stage.add(3);
  stage.add(1);
  HVPerf::Stage::Totals t = stage.takeTotals();
  EXPECT_EQ(t.count, 3);
  EXPECT_EQ(t.total, 3u);  // 2^64 - 1 + 3 + 1 wraps to 3
  EXPECT_EQ(t.maxNs, ~0ull);
  EXPECT_EQ(stage.takeTotals().count, 0);
}

}  // namespace
}  // namespace davoz
