/*
 * Keeps a run-loop timer's schedule and validity under its own mutex and runs its block outside
 * it. The loop calls fireDue, which moves a repeating timer's date forward and then goes through
 * fire, the path a direct call takes too. RunLoop holds no state: each call goes to whichever loop
 * is current at that moment.
 */
#include "platform/runloop/Timer.h"

#include <cmath>

#include "platform/runloop/Nanos.h"

namespace runloop {

Timer::Timer(uint64_t intervalNanos, bool repeats, Block block)
    : intervalNanos_(intervalNanos), repeats_(repeats), block_(std::move(block)) {}

std::shared_ptr<Timer> Timer::make(double interval, bool repeats, Block block) {
  // A repeating timer needs a period; 0.1 ms keeps a zero interval from spinning.
  uint64_t ns = toNanos(interval);
  if (repeats && ns < 100'000) ns = 100'000;
  return std::shared_ptr<Timer>(new Timer(ns, repeats, std::move(block)));
}

std::shared_ptr<Timer> Timer::scheduled(double interval, bool repeats, Block block) {
  auto t = make(interval, repeats, std::move(block));
  RunLoop::main().add(t, RunLoopMode::defaultMode);
  return t;
}

void Timer::setTolerance(double seconds) {
  std::lock_guard lock(mutex_);
  tolerance_ = toNanos(seconds);
}

double Timer::tolerance() const {
  std::lock_guard lock(mutex_);
  return double(tolerance_) / 1e9;
}

uint64_t Timer::toleranceNanos() const {
  std::lock_guard lock(mutex_);
  return tolerance_;
}

uint64_t Timer::fireDateNanos() const {
  std::lock_guard lock(mutex_);
  return fireDate_;
}

void Timer::setFireDateNanos(uint64_t nanos) {
  std::lock_guard lock(mutex_);
  fireDate_ = nanos;
}

void Timer::fire() {
  Block block;
  {
    std::lock_guard lock(mutex_);
    if (!valid_) return;
    // A copy is called after the lock is released, since the block may call invalidate or
    // setFireDateNanos on this timer and the mutex is not recursive.
    block = block_;
    if (!repeats_) {
      valid_ = false;
      block_ = nullptr;
    }
  }
  if (block) block(*this);
}

void Timer::fireDue(uint64_t now) {
  {
    std::lock_guard lock(mutex_);
    if (!valid_ || fireDate_ == 0 || fireDate_ > now) return;
    if (repeats_) {
      // Skip the firings that were missed; the next one stays on the original grid.
      uint64_t behind = now - fireDate_;
      // With interval 10, date 100 and now 135, behind is 35 and the date moves by (3 + 1) * 10 to
      // 140. make keeps a repeating interval above zero, which this division needs.
      fireDate_ += (behind / intervalNanos_ + 1) * intervalNanos_;
    }
  }
  // fire locks again and rechecks valid_, so an invalidate that slips in between still wins.
  fire();
}

void Timer::invalidate() {
  Block drop;
  std::lock_guard lock(mutex_);
  valid_ = false;
  drop = std::move(block_);  // released after the lock
  block_ = nullptr;
}

bool Timer::isValid() const {
  std::lock_guard lock(mutex_);
  return valid_;
}

RunLoop& RunLoop::main() {
  static RunLoop instance;
  return instance;
}

void RunLoop::add(const std::shared_ptr<Timer>& timer, RunLoopMode mode) {
  Loop::current()->addRunLoopTimer(timer, mode);
}

void RunLoop::run() {
  auto loop = Loop::current();
  loop->runMode(RunLoopMode::defaultMode, std::nullopt);
}

bool RunLoop::runMode(RunLoopMode mode, double seconds) {
  auto loop = Loop::current();
  return loop->runMode(mode, loop->now() + toNanos(seconds));
}

void RunLoop::stop() { Loop::current()->stop(); }

std::optional<RunLoopMode> RunLoop::currentMode() { return Loop::current()->currentMode(); }

}  // namespace runloop
