/*
 * Runs the tick on its own thread, sleeping on a condition variable so that destruction can
 * interrupt the wait.
 */
#include "vmm/gpu3d/PollThread.h"

#include "base/Thread.h"

namespace davoz {

PollThread::PollThread(const std::string& name, std::chrono::nanoseconds period,
                       std::function<void()> tick)
    : period_(period.count() > 0 ? period : std::chrono::milliseconds(1)), tick_(std::move(tick)) {
  thread_ = base::startThread(name, base::QoS::userInteractive, [this] { run(); });
}

PollThread::~PollThread() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PollThread::run() {
  auto deadline = std::chrono::steady_clock::now() + period_;
  std::unique_lock guard(lock_);
  while (!stopping_) {
    if (wake_.wait_until(guard, deadline, [this] { return stopping_; })) break;
    // The tick runs unlocked, so the destructor can set stopping_ meanwhile.
    guard.unlock();
    tick_();
    guard.lock();
    deadline += period_;
    const auto now = std::chrono::steady_clock::now();
    // Skips to the first deadline after now, keeping the phase: deadline 10, period 4 and now 21
    // give 22.
    if (deadline <= now) deadline += ((now - deadline) / period_ + 1) * period_;
  }
}

}  // namespace davoz
