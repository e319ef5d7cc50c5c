/*
 * Drives a virtual loop by turns, settling what is ready at the present instant and then moving
 * the clock to the next deadline, with the loop current from constructor to destructor.
 */
#include "platform/runloop/TestLoop.h"

#include <cmath>

#include "platform/runloop/Nanos.h"

namespace runloop {

TestLoop::TestLoop(uint64_t startNanos)
    : clock_(std::make_shared<VirtualClock>(startNanos)), loop_(Loop::makeVirtual(clock_)) {
  previous_ = Loop::install(loop_);
}

TestLoop::~TestLoop() { Loop::install(previous_); }

double TestLoop::now() const { return double(clock_->nowNanos()) / 1e9; }

void TestLoop::runUntilIdle() { loop_->settle(limits); }

void TestLoop::advance(double seconds) {
  uint64_t target = clock_->nowNanos() + toNanos(seconds);
  for (;;) {
    loop_->settle(limits);
    auto next = loop_->nextDeadline();
    // From 1 s, advance(2) has its target at 3 s: deadlines at 1.5 s and 3 s are both visited, one
    // at 3.2 s stays pending.
    if (!next || *next > target) break;
    clock_->advanceTo(*next);
  }
  clock_->advanceTo(target);
  loop_->settle(limits);
}

TestLoop::Result TestLoop::runUntil(const std::function<bool()>& done, double maxVirtualSeconds) {
  uint64_t deadline = clock_->nowNanos() + toNanos(maxVirtualSeconds);
  try {
    if (loop_->pumpUntil(done, deadline, limits)) return {true, ""};
  } catch (const StallError& e) {
    // A stall becomes a failed Result here, while advance and runUntilIdle let it through.
    return {false, e.what()};
  }
  return {false, "the condition did not hold within " + std::to_string(maxVirtualSeconds) +
                     " s of virtual time"};
}

}  // namespace runloop
