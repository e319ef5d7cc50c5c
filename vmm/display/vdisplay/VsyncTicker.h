#pragma once
// Vsync ticks for flip pacing: from the display link while the window is on screen, and from a
// strict fallback timer at the last known period when no display tick has come for 2.5 periods,
// so the guest never waits for a flip that will not come.
//
// displayTick runs on the display link's thread, timerFired on the timer's queue; both take the
// lock only around the time stamps and counters and call `tick` outside it, so ticks may overlap.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/runloop/DispatchQueue.h"
#include "platform/runloop/DispatchSource.h"

namespace davoz {

class VsyncTicker : public std::enable_shared_from_this<VsyncTicker> {
 public:
  // Periods below 1/240 s are raised to it.
  VsyncTicker(double period, std::function<uint64_t()> now, std::function<void()> tick);
  ~VsyncTicker();

  void start(const std::shared_ptr<runloop::DispatchQueue>& queue);
  void displayTick(std::optional<double> period);
  void timerFired();
  void stop();

  // Read-only counters of who drove the ticks (tests and benchmarks).
  int displayTicks() const;
  int fallbackTicks() const;
  uint64_t periodNs() const;

 private:
  mutable std::mutex lock_;
  std::function<void()> tick_;
  std::function<uint64_t()> now_;
  uint64_t lastDisplayNs_ = 0;
  uint64_t lastTickNs_ = 0;
  uint64_t periodNs_;
  std::shared_ptr<runloop::DispatchSource> timer_;
  int displayTicks_ = 0;
  int fallbackTicks_ = 0;
};

}  // namespace davoz
