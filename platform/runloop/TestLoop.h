#pragma once
// A virtual loop for tests: installs itself as the current loop with a virtual clock and drives
// the main queue, timers and descriptor sources from the test's (main) thread. Time moves only
// when the test says so, and never while queue work is running or main-queue work is waiting.
#include <functional>
#include <memory>
#include <string>

#include "platform/runloop/Loop.h"

namespace runloop {

class TestLoop {
 public:
  struct Result {
    bool ok = false;
    std::string message;
    explicit operator bool() const { return ok; }
  };

  explicit TestLoop(uint64_t startNanos = 1'000'000'000);
  ~TestLoop();
  TestLoop(const TestLoop&) = delete;
  TestLoop& operator=(const TestLoop&) = delete;

  double now() const;
  VirtualClock& clock() { return *clock_; }
  Loop& loop() { return *loop_; }

  // Runs everything that is ready without moving time. Throws StallError when a queue stays
  // busy past the bound.
  void runUntilIdle();
  // Moves time forward by `seconds`, stopping at every deadline on the way.
  void advance(double seconds);
  // Runs, moving time from deadline to deadline and waiting for descriptor events, until
  // `done` holds; fails (naming a stalled queue when there is one) when it does not hold within
  // `maxVirtualSeconds`.
  Result runUntil(const std::function<bool()>& done, double maxVirtualSeconds);

  Loop::StepLimits limits;

 private:
  std::shared_ptr<VirtualClock> clock_;
  std::shared_ptr<Loop> loop_;
  std::shared_ptr<Loop> previous_;
};

}  // namespace runloop
