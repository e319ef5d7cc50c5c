/*
 * Samples disk, network and CPU activity on a serial queue and tells observers on the main thread
 * when the derived state changes. The first observer starts the timer and removing the last one
 * stops it, both by a task on that queue, where the sampling fields are worked on. Each changed
 * state is posted to the main queue, which stores it in current_ and calls the observers; sampled_
 * is the sampling side's own copy.
 */
#include "pivla/window/GuestActivityMonitor.h"

#include <sys/resource.h>

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <limits>

#include "base/Log.h"
#include "platform/runloop/Loop.h"
#include "vmm/storage/ActivityCounters.h"

namespace pivla {

namespace {

// The observer map has no lock, so a call from another thread ends the process rather than race on
// it.
void requireMainThread(const char* what) {
  if (runloop::isMainThread()) return;
  base::logError(base::LogTag::none, base::format("fatal: GuestActivityMonitor::%s called off the main thread", what));
  std::abort();
}

// The activity counters, the CPU time and the loop's clock of this process.
class ProcessSources : public GuestActivityMonitor::Sources {
 public:
  uint64_t disk() const override { return davoz::HVActivity::disk().value(); }
  uint64_t net() const override { return davoz::HVActivity::net().value(); }
  double cpuSeconds() const override {
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0.0;
    auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return secs(usage.ru_utime) + secs(usage.ru_stime);
  }
  double now() const override {
    auto loop = runloop::Loop::current();
    return loop ? double(loop->now()) / 1e9 : 0.0;
  }
};

}  // namespace

std::shared_ptr<GuestActivityMonitor> GuestActivityMonitor::make(int vcpus, std::unique_ptr<const Sources> sources) {
  return std::shared_ptr<GuestActivityMonitor>(new GuestActivityMonitor(vcpus, std::move(sources)));
}

GuestActivityMonitor::GuestActivityMonitor(int vcpus, std::unique_ptr<const Sources> sources)
    : vcpus(vcpus), sources_(std::move(sources)), q_(runloop::DispatchQueue::makeSerial("pivla.activity", base::QoS::utility)) {}

std::unique_ptr<const GuestActivityMonitor::Sources> GuestActivityMonitor::processSources() {
  return std::make_unique<ProcessSources>();
}

int GuestActivityMonitor::cpuPercent(double cpuDelta, double wallDelta, int vcpus) {
  // CPU time is spread over the virtual CPUs: 3 s used in 2 s with 4 of them is 37.5, rounded to
  // 38. A count below 2 divides by 1.
  double p = cpuDelta / wallDelta / double(vcpus >= 2 ? vcpus : 1) * 100.0;
  if (!(p > 0)) return 0;  // negative or not a number
  if (p > 100) p = 100;
  return int(std::lround(p));
}

int GuestActivityMonitor::addObserver(Observer observer) {
  requireMainThread("addObserver");
  if (nextID_ == std::numeric_limits<int>::max()) std::abort();
  const int id = ++nextID_;
  observers_[id] = observer;
  // The new observer hears the last known state at once, before its id is returned.
  observer(current_);
  if (observers_.size() == 1) {
    std::weak_ptr<GuestActivityMonitor> weak = shared_from_this();
    q_->async([weak] {
      if (auto m = weak.lock()) m->start();
    });
  }
  return id;
}

void GuestActivityMonitor::removeObserver(int id) {
  requireMainThread("removeObserver");
  // An unknown id must not stop the timer, nor must a removal that leaves other observers.
  if (observers_.erase(id) == 0 || !observers_.empty()) return;
  std::weak_ptr<GuestActivityMonitor> weak = shared_from_this();
  q_->async([weak] {
    if (auto m = weak.lock()) m->stop();
  });
}

void GuestActivityMonitor::start() {
  if (timer_) return;
  // Without this reset, the first percentage after a pause would average over the time spent
  // stopped.
  cpuBase_.reset();
  ticks_ = 0;
  timer_ = runloop::DispatchSource::makeTimerSource(q_);
  std::weak_ptr<GuestActivityMonitor> weak = shared_from_this();
  timer_->setEventHandler([weak] {
    if (auto m = weak.lock()) m->sample();
  });
  timer_->schedule(0, interval, 0.02);
  timer_->resume();
}

void GuestActivityMonitor::stop() {
  if (!timer_) return;
  timer_->cancel();
  timer_.reset();
}

void GuestActivityMonitor::sample() {
  const double now = sources_->now();
  const uint64_t disk = sources_->disk();
  const uint64_t net = sources_->net();
  if (disk != lastDisk_) {
    lastDisk_ = disk;
    diskAt_ = now;
  }
  if (net != lastNet_) {
    lastNet_ = net;
    netAt_ = now;
  }
  State state{now - diskAt_ < activeFor, now - netAt_ < activeFor, sampled_.cpu};
  // Every tenth sample measures CPU; those between carry the last figure on. Tick 0 only sets the
  // base, so tick 10 gives the first percentage.
  if (ticks_ % 10 == 0) {
    const double cpuNow = sources_->cpuSeconds();
    if (cpuBase_ && now > cpuBase_->second) {
      state.cpu = cpuPercent(cpuNow - cpuBase_->first, now - cpuBase_->second, vcpus);
    }
    cpuBase_ = {cpuNow, now};
  }
  ++ticks_;
  if (state == sampled_) return;
  sampled_ = state;
  std::weak_ptr<GuestActivityMonitor> weak = shared_from_this();
  runloop::DispatchQueue::main()->async([weak, state] {
    auto m = weak.lock();
    if (!m) return;
    m->current_ = state;
    // A listener may unregister itself or another while being told.
    auto observers = m->observers_;
    for (auto& [id, fn] : observers) {
      // Skips an observer that an earlier one removed during this same round, since the copy still
      // lists it.
      if (m->observers_.count(id)) fn(state);
    }
  });
}

}  // namespace pivla
