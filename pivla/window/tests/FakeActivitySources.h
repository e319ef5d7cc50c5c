#pragma once
// The activity monitor's numbers as the test sets them: counters and CPU seconds the test moves,
// and the test loop's clock.
#include <atomic>

#include "pivla/window/GuestActivityMonitor.h"
#include "platform/runloop/TestLoop.h"

namespace pivla {

class FakeActivitySources : public GuestActivityMonitor::Sources {
 public:
  struct Counters {
    std::atomic<uint64_t> disk{0}, net{0};
    std::atomic<double> cpu{0};
  };
  FakeActivitySources(const Counters& counters, runloop::TestLoop& loop) : counters_(counters), loop_(loop) {}
  uint64_t disk() const override { return counters_.disk.load(); }
  uint64_t net() const override { return counters_.net.load(); }
  double cpuSeconds() const override { return counters_.cpu.load(); }
  double now() const override { return loop_.now(); }

 private:
  const Counters& counters_;
  runloop::TestLoop& loop_;
};

}  // namespace pivla
