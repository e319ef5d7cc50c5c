#pragma once
// Tells its owner when the host's power sources or its low-power mode change. The kernel does
// not announce changes to the power-supply attributes through inotify, so the monitor reads them
// again on a repeating timer and reports only differences. Handlers run on the given queue.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/power/PowerSources.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/runloop/DispatchSource.h"

namespace power {

class PowerChangeMonitor {
 public:
  struct Handlers {
    std::function<void()> powerSourcesChanged;
    std::function<void()> lowPowerModeChanged;
  };

  static constexpr double kDefaultInterval = 2.0;  // seconds

  // Reads the current state at once (it is the baseline, not a change) and starts polling.
  PowerChangeMonitor(std::shared_ptr<runloop::DispatchQueue> queue, Handlers handlers,
                     std::string sysRoot = "/sys", double interval = kDefaultInterval);
  // No handler runs after the destructor returns.
  ~PowerChangeMonitor();
  PowerChangeMonitor(const PowerChangeMonitor&) = delete;
  PowerChangeMonitor& operator=(const PowerChangeMonitor&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::shared_ptr<runloop::DispatchSource> timer_;
};

}  // namespace power
