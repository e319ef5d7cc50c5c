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
#include "vmm/machine/tests/GuestProgram.h"

namespace davoz {
namespace {

// The runner's switch as it reads and sets it: absent when `value` is null.
void setPerf(const char* value) {
  MonitorSettings::Environment env;
  if (value) env["HV_PERF"] = value;
  HVPerf::setEnabled(MonitorSettings::fromEnvironment(env).perf);
}

// The flag and the reporter are process-wide, so each case runs in a fresh copy of this program.
class HVPerfProcess : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Ends the child process: 0 when ok, else 1 after saying what went wrong.
[[noreturn]] void finish(bool ok, const std::string& what) {
  if (!ok) std::fprintf(stderr, "check failed: %s\n", what.c_str());
  std::fflush(stderr);
  _exit(ok ? 0 : 1);
}

// The reporter's threads: a sanitizer's runtime may start threads of its own in the process.
int threadCount() { return base::testing::threadsNamed("hvperf"); }

// A reporter left running sleeps for an hour, far past this wait.
bool threadCountSettlesAt(int count) {
  return base::testing::threadsSettleAt("hvperf", count, std::chrono::seconds(2));
}

TEST_F(HVPerfProcess, OnlyTheValueOneEnablesTheCounters) {
  struct Case {
    const char* value;  // nullptr: not set
    bool enabled;
  };
  const Case cases[] = {{"1", true}, {nullptr, false}, {"0", false}, {"", false},
                        {"true", false}, {"11", false}, {" 1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EXIT(
        {
          setPerf(c.value);
          finish(HVPerf::enabled() == c.enabled, "enabled");
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(HVPerfProcess, ReporterStartsOneThreadOnlyWhenEnabled) {
  EXPECT_EXIT(
      {
        setPerf("1");
        int before = threadCount();
        auto reporter = HVPerf::startReporter(3600);
        // The new thread names itself as it starts.
        bool one = threadCountSettlesAt(before + 1);
        int after = threadCount();
        auto second = HVPerf::startReporter(3600);
        finish(reporter && !second && one && after == before + 1 && threadCount() == after &&
                   HVPerf::reporterStarted(),
               std::to_string(before) + " " + std::to_string(after));
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        setPerf("1");
        int before = threadCount();
        bool none = true;
        for (double bad : {0.0, -5.0, std::nan(""), HUGE_VAL}) none = none && !HVPerf::startReporter(bad);
        finish(none && threadCount() == before && !HVPerf::reporterStarted(), "bad interval");
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        setPerf(nullptr);
        int before = threadCount();
        auto reporter = HVPerf::startReporter(3600);
        finish(!reporter && threadCount() == before && !HVPerf::reporterStarted(), "started while off");
      },
      ::testing::ExitedWithCode(0), "");
}

// Released in the middle of an hour's sleep, the reporter is woken and joined, and a new one
// may start; many times over in one process.
TEST_F(HVPerfProcess, ReleasingTheReporterJoinsItsThread) {
  EXPECT_EXIT(
      {
        setPerf("1");
        const int before = threadCount();
        bool ok = true;
        for (int i = 0; i < 50 && ok; ++i) {
          auto reporter = HVPerf::startReporter(3600);
          ok = reporter && HVPerf::reporterStarted();
          reporter.reset();
          ok = ok && !HVPerf::reporterStarted() && threadCountSettlesAt(before);
        }
        finish(ok, "threads " + std::to_string(threadCount()) + " vs " + std::to_string(before));
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(HVPerfProcess, ReporterWritesALinePerInterval) {
  EXPECT_EXIT(
      {
        setPerf("1");
        HVPerf::gpu().add(4'000'000);
        auto reporter = HVPerf::startReporter(0.05);
        usleep(200'000);
        std::fflush(stderr);
        _exit(7);
      },
      ::testing::ExitedWithCode(7), "\\[perf 0s\\] scan=0/.* gpu=1/4\\.00ms/max4\\.0 vsync=0/");
}

TEST_F(HVPerfProcess, MeasureRecordsEachRunAlsoWhenTheBodyThrows) {
  EXPECT_EXIT(
      {
        setPerf("1");
        HVPerf::reportLine(5);
        int v = HVPerf::measure(HVPerf::present(), [] { return 42; });
        bool threw = false;
        try {
          HVPerf::measure(HVPerf::present(), []() -> int { throw std::runtime_error("x"); });
        } catch (const std::runtime_error&) {
          threw = true;
        }
        HVPerf::Stage::Totals t = HVPerf::present().takeTotals();
        finish(v == 42 && threw && t.count == 2, "count " + std::to_string(t.count));
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(HVPerfProcess, MeasureOnlyRunsTheBodyWhenDisabled) {
  EXPECT_EXIT(
      {
        setPerf(nullptr);
        int runs = 0;
        int v = HVPerf::measure(HVPerf::input(), [&] { return ++runs; });
        HVPerf::measure(HVPerf::input(), [&] { ++runs; });
        HVPerf::Stage::Totals t = HVPerf::input().takeTotals();
        finish(v == 1 && runs == 2 && t.count == 0, "count " + std::to_string(t.count));
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(HVPerf, ReportListsEveryStageInOrderAndStartsANewInterval) {
  HVPerf::reportLine(5);
  HVPerf::scan().add(1'000'000);
  HVPerf::scan().add(2'500'000);
  HVPerf::vsync().add(16'666'667);
  EXPECT_EQ(HVPerf::reportLine(5.9),
            "[perf 5s] scan=2/1.75ms/max2.5 frame=0/0.00ms/max0.0 present=0/0.00ms/max0.0"
            " drawn=0/0.00ms/max0.0 preview=0/0.00ms/max0.0 input=0/0.00ms/max0.0"
            " gpu=0/0.00ms/max0.0 vsync=1/16.67ms/max16.7");
  EXPECT_EQ(HVPerf::reportLine(5),
            "[perf 5s] scan=0/0.00ms/max0.0 frame=0/0.00ms/max0.0 present=0/0.00ms/max0.0"
            " drawn=0/0.00ms/max0.0 preview=0/0.00ms/max0.0 input=0/0.00ms/max0.0"
            " gpu=0/0.00ms/max0.0 vsync=0/0.00ms/max0.0");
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
