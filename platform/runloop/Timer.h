#pragma once
// Run-loop timers: fire on the main thread while the main run loop runs in one of the modes the
// timer was added for. A repeating timer that falls behind skips the firings it missed.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/runloop/Loop.h"

namespace runloop {

class Timer : public std::enable_shared_from_this<Timer> {
 public:
  using Block = std::function<void(Timer&)>;

  // A timer that fires `interval` seconds after it is added to a run loop.
  static std::shared_ptr<Timer> make(double interval, bool repeats, Block block);
  // Made and added to the main run loop in the default mode.
  static std::shared_ptr<Timer> scheduled(double interval, bool repeats, Block block);

  double interval() const { return double(intervalNanos_) / 1e9; }
  bool repeats() const { return repeats_; }
  // How late the timer may fire so the loop can batch wake-ups.
  void setTolerance(double seconds);
  double tolerance() const;
  // The next firing in clock nanoseconds (0 before the timer is added).
  uint64_t fireDateNanos() const;
  void setFireDateNanos(uint64_t nanos);

  // Runs the block now; a one-shot timer becomes invalid, a repeating one keeps its schedule.
  void fire();
  void invalidate();
  bool isValid() const;

 private:
  friend class Loop;
  Timer(uint64_t intervalNanos, bool repeats, Block block);
  // Called by the loop at or after the fire date.
  void fireDue(uint64_t now);
  uint64_t toleranceNanos() const;

  mutable std::mutex mutex_;
  uint64_t intervalNanos_;
  bool repeats_;
  Block block_;
  uint64_t fireDate_ = 0;
  uint64_t tolerance_ = 0;
  bool valid_ = true;
};

class RunLoop {
 public:
  // The main run loop of the current loop.
  static RunLoop& main();
  void add(const std::shared_ptr<Timer>& timer, RunLoopMode mode);
  // Runs in the default mode until stop().
  void run();
  // Runs in `mode` for at most `seconds` of clock time; true when stop() ended it.
  bool runMode(RunLoopMode mode, double seconds);
  void stop();
  std::optional<RunLoopMode> currentMode();
};

}  // namespace runloop
