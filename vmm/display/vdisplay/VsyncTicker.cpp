/*
 * Merges display-link ticks and a periodic timer into one `tick_` callback. displayTick stamps the
 * shared times under the lock and ticks at once; timerFired compares the clock with those stamps
 * and ticks only when both are old enough. The timer keeps the interval read in start, while the
 * thresholds follow the latest accepted period.
 */
#include "vmm/display/vdisplay/VsyncTicker.h"

#include <algorithm>
#include <cmath>

namespace davoz {

VsyncTicker::VsyncTicker(double period, std::function<uint64_t()> now, std::function<void()> tick)
    : tick_(std::move(tick)), now_(std::move(now)),
      periodNs_(static_cast<uint64_t>(std::max(period, 1.0 / 240) * 1e9)) {}

VsyncTicker::~VsyncTicker() { stop(); }

void VsyncTicker::start(const std::shared_ptr<runloop::DispatchQueue>& queue) {
  auto timer = runloop::DispatchSource::makeTimerSource(queue);
  uint64_t period;
  {
    std::lock_guard guard(lock_);
    period = periodNs_;
  }
  double seconds = static_cast<double>(period) / 1e9;
  timer->schedule(seconds, seconds, 0.001);
  std::weak_ptr<VsyncTicker> weak = weak_from_this();
  // A weak capture keeps the timer from owning the ticker, so the destructor can still run and
  // stop it.
  timer->setEventHandler([weak] {
    if (auto self = weak.lock()) self->timerFired();
  });
  {
    std::lock_guard guard(lock_);
    if (timer_) timer_->cancel();
    timer_ = timer;
  }
  timer->resume();
}

void VsyncTicker::displayTick(std::optional<double> period) {
  uint64_t t = now_();
  {
    std::lock_guard guard(lock_);
    // A missing or out-of-range period keeps the old one; the tick still counts.
    if (period && *period > 0.002 && *period < 1.0)
      periodNs_ = static_cast<uint64_t>(*period * 1e9);
    lastDisplayNs_ = lastTickNs_ = t;
    ++displayTicks_;
  }
  tick_();
}

void VsyncTicker::timerFired() {
  uint64_t t = now_();
  {
    std::lock_guard guard(lock_);
    // At 60 Hz (16,666,666 ns) this wants about 41.7 ms since the last display tick; the next line
    // wants 15 ms since the last tick of either kind.
    if (t - lastDisplayNs_ < 5 * periodNs_ / 2) return;
    if (t - lastTickNs_ < 9 * periodNs_ / 10) return;
    lastTickNs_ = t;
    ++fallbackTicks_;
  }
  tick_();
}

void VsyncTicker::stop() {
  std::shared_ptr<runloop::DispatchSource> timer;
  {
    std::lock_guard guard(lock_);
    timer = std::move(timer_);
  }
  if (timer) timer->cancel();
}

int VsyncTicker::displayTicks() const {
  std::lock_guard guard(lock_);
  return displayTicks_;
}

int VsyncTicker::fallbackTicks() const {
  std::lock_guard guard(lock_);
  return fallbackTicks_;
}

uint64_t VsyncTicker::periodNs() const {
  std::lock_guard guard(lock_);
  return periodNs_;
}

}  // namespace davoz
