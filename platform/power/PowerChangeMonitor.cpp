#include "platform/power/PowerChangeMonitor.h"

#include <mutex>

namespace power {

struct PowerChangeMonitor::State {
  std::recursive_mutex mutex;  // a handler may destroy the monitor
  bool stopped = false;
  Handlers handlers;
  std::string sysRoot;
  std::optional<PowerSourcesInfo> sources;
  bool lowPower = false;
};

PowerChangeMonitor::PowerChangeMonitor(std::shared_ptr<runloop::DispatchQueue> queue,
                                       Handlers handlers, std::string sysRoot, double interval)
    : state_(std::make_shared<State>()) {
  state_->handlers = std::move(handlers);
  state_->sysRoot = std::move(sysRoot);
  state_->sources = copyPowerSourcesInfo(state_->sysRoot);
  state_->lowPower = isLowPowerModeEnabled(state_->sysRoot);
  timer_ = runloop::DispatchSource::makeTimerSource(std::move(queue));
  std::weak_ptr<State> weak = state_;
  timer_->setEventHandler([weak] {
    auto s = weak.lock();
    if (!s) return;
    auto sources = copyPowerSourcesInfo(s->sysRoot);
    bool lowPower = isLowPowerModeEnabled(s->sysRoot);
    // The lock is held while a handler runs, so the destructor waits for a running one.
    std::lock_guard lock(s->mutex);
    if (s->stopped) return;
    if (sources != s->sources) {
      s->sources = std::move(sources);
      if (s->handlers.powerSourcesChanged) s->handlers.powerSourcesChanged();
    }
    if (lowPower != s->lowPower) {
      s->lowPower = lowPower;
      if (s->handlers.lowPowerModeChanged) s->handlers.lowPowerModeChanged();
    }
  });
  timer_->schedule(interval, interval, interval / 10);
  timer_->resume();
}

PowerChangeMonitor::~PowerChangeMonitor() {
  timer_->cancel();
  std::lock_guard lock(state_->mutex);
  state_->stopped = true;
}

}  // namespace power
