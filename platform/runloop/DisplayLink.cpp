/*
 * Drives a target from one repeating main-run-loop timer, stamping each frame with the loop's
 * clock before the call.
 */
#include "platform/runloop/DisplayLink.h"

#include <algorithm>

namespace runloop {

std::shared_ptr<DisplayLink> DisplayLink::make(Target target) {
  return std::shared_ptr<DisplayLink>(new DisplayLink(std::move(target)));
}

void DisplayLink::setPreferredFrameRateRange(double minimum, double maximum, double preferred) {
  // The display refreshes at 60 Hz; a link asks for a rate within its range, never above it.
  double want = preferred > 0 ? preferred : maximum > 0 ? maximum : kDisplayHz;
  // The minimum is applied last, so it wins over a smaller maximum, and the display rate caps the
  // result: (30, 120, 0) starts at 120 and ends at 60.
  if (maximum > 0) want = std::min(want, maximum);
  if (minimum > 0) want = std::max(want, minimum);
  rate_ = std::clamp(want, 1.0, kDisplayHz);
}

void DisplayLink::add(RunLoopMode mode) {
  if (timer_ && !timer_->isValid()) return;
  if (!timer_) {
    std::weak_ptr<DisplayLink> weak = weak_from_this();
    // The interval is fixed here, so the rate has to be chosen before the first add(); later calls
    // register the same timer for further modes.
    timer_ = Timer::make(1.0 / rate_, true, [weak](Timer&) {
      if (auto self = weak.lock()) self->frame();
    });
  }
  RunLoop::main().add(timer_, mode);
}

void DisplayLink::setPaused(bool paused) { paused_ = paused; }

void DisplayLink::invalidate() {
  if (timer_) timer_->invalidate();
  target_ = nullptr;
}

void DisplayLink::frame() {
  if (paused_ || !target_) return;
  timestamp_ = Loop::current()->clock().nowSeconds();
  targetTimestamp_ = timestamp_ + duration();
  auto keep = shared_from_this();
  target_(*this);
}

}  // namespace runloop
