#pragma once
// A display link: calls its target once per frame of a 60 Hz display (or the preferred rate),
// on the main run loop in the modes it was added for, with the frame's time stamps. There is no
// real display here; the frames follow the loop's clock.
#include <functional>
#include <memory>

#include "platform/runloop/Timer.h"

namespace runloop {

class DisplayLink : public std::enable_shared_from_this<DisplayLink> {
 public:
  static constexpr double kDisplayHz = 60;
  using Target = std::function<void(DisplayLink&)>;

  static std::shared_ptr<DisplayLink> make(Target target);
  void setPreferredFrameRateRange(double minimum, double maximum, double preferred);
  void add(RunLoopMode mode);
  void setPaused(bool paused);
  bool isPaused() const { return paused_; }
  void invalidate();

  // Seconds on the loop's clock: the frame being shown, and the one being prepared.
  double timestamp() const { return timestamp_; }
  double targetTimestamp() const { return targetTimestamp_; }
  double duration() const { return 1.0 / rate_; }

 private:
  explicit DisplayLink(Target target) : target_(std::move(target)) {}
  void frame();

  Target target_;
  std::shared_ptr<Timer> timer_;
  double rate_ = kDisplayHz;
  bool paused_ = false;
  double timestamp_ = 0;
  double targetTimestamp_ = 0;
};

}  // namespace runloop
