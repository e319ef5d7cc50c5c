// The activity monitor: disk and network flags that stay lit 0.35 s after the last change,
// the CPU share of the vCPUs, listeners told only of changes, sampling only while someone
// listens; and the status bar and toolbar indicator that listen while they are shown.
#include <atomic>

#include "pivla/window/GuestActivityMonitor.h"
#include "pivla/window/tests/FakeActivitySources.h"
#include "pivla/window/GuestToolbar.h"
#include "pivla/window/tests/WindowTestSupport.h"
#include "vmm/storage/ActivityCounters.h"

namespace pivla::windowtest {
namespace {

using State = GuestActivityMonitor::State;

class GuestActivityMonitorTest : public ::testing::Test {
 protected:
  std::shared_ptr<GuestActivityMonitor> make(int vcpus) {
    return GuestActivityMonitor::make(vcpus, std::make_unique<FakeActivitySources>(counters, loop));
  }
  bool running(GuestActivityMonitor& m) {
    return m.queue()->syncValue<bool>([&] { return m.running(); });
  }
  // Lets the timer fire and its states reach the main thread.
  void step(double seconds) {
    loop.advance(seconds);
    loop.runUntilIdle();
  }

  runloop::TestLoop loop;
  FakeActivitySources::Counters counters;
  std::atomic<uint64_t>& disk = counters.disk;
  std::atomic<uint64_t>& net = counters.net;
  std::atomic<double>& cpu = counters.cpu;
};

TEST_F(GuestActivityMonitorTest, ASteadyWriterKeepsDiskLitAndItGoesOutOnceAfterTheLastWrite) {
  auto m = make(2);
  std::vector<State> heard;
  m->addObserver([&](const State& s) { heard.push_back(s); });
  ASSERT_EQ(heard.size(), 1u);  // the current state, at once
  EXPECT_FALSE(heard[0].disk);
  loop.runUntilIdle();
  for (int i = 0; i < 10; ++i) {
    ++disk;
    step(0.1);
  }
  // Lit from the first write on, without flicker.
  std::vector<bool> diskFlags;
  for (auto& s : heard) diskFlags.push_back(s.disk);
  ASSERT_GE(heard.size(), 2u);
  EXPECT_TRUE(heard.back().disk);
  EXPECT_EQ(std::count(diskFlags.begin() + 1, diskFlags.end(), false), 0);
  const size_t litCount = heard.size();
  step(0.3);
  EXPECT_TRUE(heard.back().disk);  // within 0.35 s of the last write
  step(0.2);
  EXPECT_FALSE(heard.back().disk);
  const size_t afterOff = heard.size();
  step(1.0);
  // Quiet afterwards: no more news of the disk (a CPU value may still arrive once a second).
  for (size_t i = afterOff; i < heard.size(); ++i) EXPECT_FALSE(heard[i].disk);
  EXPECT_GT(afterOff, litCount);
  EXPECT_FALSE(m->current().net);
}

TEST_F(GuestActivityMonitorTest, CPUIsAShareOfAllVCPUsMeasuredOnceASecond) {
  for (auto [vcpus, expected] : {std::pair{4, 25}, std::pair{1, 100}, std::pair{2, 50}}) {
    auto m = make(vcpus);
    std::optional<int> seen;
    int calls = 0;
    m->addObserver([&](const State& s) {
      seen = s.cpu;
      ++calls;
    });
    loop.runUntilIdle();
    EXPECT_FALSE(seen);
    // One vCPU's worth of work every second of the clock.
    for (int i = 0; i < 12; ++i) {
      cpu = cpu + 0.1;
      step(0.1);
    }
    EXPECT_EQ(seen, std::optional<int>(expected)) << vcpus << " vCPU";
    // An unchanging share is told once.
    EXPECT_EQ(calls, 2) << vcpus << " vCPU";
  }
}

TEST_F(GuestActivityMonitorTest, PercentIsClampedAndRounded) {
  EXPECT_EQ(GuestActivityMonitor::cpuPercent(0.5, 1, 4), 13);  // 12.5 rounds away from zero
  EXPECT_EQ(GuestActivityMonitor::cpuPercent(9, 1, 2), 100);
  EXPECT_EQ(GuestActivityMonitor::cpuPercent(-1, 1, 2), 0);
  EXPECT_EQ(GuestActivityMonitor::cpuPercent(0, 0, 2), 0);  // not a number
  EXPECT_EQ(GuestActivityMonitor::cpuPercent(1, 1, 0), 100);
}

TEST_F(GuestActivityMonitorTest, SamplingRunsExactlyWhileSomeoneListens) {
  auto m = make(2);
  const int a = m->addObserver([](const State&) {});
  m->removeObserver(a);
  const int b = m->addObserver([](const State&) {});
  EXPECT_NE(a, b);
  loop.runUntilIdle();
  EXPECT_TRUE(running(*m));
  const int c = m->addObserver([](const State&) {});
  m->removeObserver(b);
  loop.runUntilIdle();
  EXPECT_TRUE(running(*m));
  m->removeObserver(c);
  m->removeObserver(c);  // already gone: nothing
  loop.runUntilIdle();
  EXPECT_FALSE(running(*m));
  // Nothing is sampled any more: a write goes unnoticed.
  ++net;
  step(0.5);
  EXPECT_FALSE(m->current().net);
}

TEST_F(GuestActivityMonitorTest, ALateListenerSeesTheCurrentStateAtOnce) {
  auto m = make(2);
  m->addObserver([](const State&) {});
  loop.runUntilIdle();
  ++net;
  step(0.1);
  ASSERT_TRUE(m->current().net);
  std::vector<State> heard;
  m->addObserver([&](const State& s) { heard.push_back(s); });
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_TRUE(heard[0].net);
}

class ActivityViewsTest : public WindowTest {};

TEST_F(ActivityViewsTest, TheStatusBarListensOnlyWhileShownAndLightsOnGuestIO) {
  open();
  auto bar = parts.controller->content->bar;
  auto indicator = parts.controller->toolbar->activity;
  ASSERT_TRUE(bar->isMonitoring());
  ASSERT_TRUE(indicator->isMonitoring());
  davoz::HVActivity::disk().bump();
  loop.advance(0.1);
  loop.runUntilIdle();
  EXPECT_TRUE(bar->disk->active());
  EXPECT_TRUE(indicator->disk->active());
  EXPECT_FALSE(bar->net->active());

  ASSERT_TRUE(driver.pickMenuItem("Görünüm/Durum Çubuğunu Gizle"));
  EXPECT_FALSE(bar->isMonitoring());
  EXPECT_TRUE(indicator->isMonitoring());
  ASSERT_TRUE(driver.pickMenuItem("Görünüm/Durum Çubuğunu Göster"));
  EXPECT_TRUE(bar->isMonitoring());
  // Out of every window: no subscription left.
  indicator->host.reset();
  indicator->resubscribe();
  EXPECT_FALSE(indicator->isMonitoring());
}

}  // namespace
}  // namespace pivla::windowtest
