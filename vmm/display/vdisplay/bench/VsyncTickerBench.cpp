// How evenly the vsync ticker ticks, against a bare timerfd loop at the same period on a thread of
// the same priority. Three cases: the fallback timer at 60 Hz and at 240 Hz (no display ticks:
// timer, event thread, queue hop, the ticker's rules), and display-link ticks at 60 Hz (the link's
// run-loop timer on the main thread calling displayTick). Each round runs both sides one after the
// other, the order flipping every round; a side records `ticks` tick times on the host clock.
// Per case: the median absolute deviation of the tick interval from the period, its 99th
// percentile and maximum over all rounds (microseconds), and the median over rounds of
// peer deviation / our deviation (1.0 = as even as a bare timerfd; below 1 = more jitter).
// For the fallback timer a third line applies the ticker's 0.9-period spacing rule to the
// timerfd's ticks: that rule drops the punctual tick after a late one, so it separates the
// cost of the rule from the cost of our timer path.
//
//   vsync_bench [rounds, default 6] [seconds per side and round, default 0.25]
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/Clock.h"
#include "base/Thread.h"
#include "base/testing/PeerRounds.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/runloop/DisplayLink.h"
#include "platform/runloop/Timer.h"
#include "vmm/display/vdisplay/VsyncTicker.h"

namespace {

using davoz::VsyncTicker;

// Tick times until `want` have come.
class Recorder {
 public:
  explicit Recorder(size_t want) : want_(want) { times_.reserve(want); }
  void tick() {
    uint64_t t = base::hostTicks();
    std::lock_guard lock(mutex_);
    if (times_.size() >= want_) return;
    times_.push_back(t);
    if (times_.size() == want_) done_.notify_all();
  }
  bool full() {
    std::lock_guard lock(mutex_);
    return times_.size() >= want_;
  }
  // False when they did not come within `seconds`.
  bool wait(double seconds) {
    std::unique_lock lock(mutex_);
    return done_.wait_for(lock, std::chrono::duration<double>(seconds),
                          [&] { return times_.size() >= want_; });
  }
  std::vector<uint64_t> times() {
    std::lock_guard lock(mutex_);
    return times_;
  }

 private:
  const size_t want_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<uint64_t> times_;
};

// |interval - period| of consecutive ticks, in microseconds.
std::vector<double> deviations(const std::vector<uint64_t>& times, uint64_t periodNs) {
  std::vector<double> out;
  for (size_t i = 1; i < times.size(); ++i) {
    double interval = double(times[i] - times[i - 1]);
    out.push_back(std::fabs(interval - double(periodNs)) / 1e3);
  }
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = size_t(std::ceil(p * double(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

// The timer's queue: a serial queue of the class the runner's global queue has, so that a
// handler still running after stop() can be waited for before the recorder goes.
std::shared_ptr<runloop::DispatchQueue> timerQueue() {
  static auto queue = runloop::DispatchQueue::makeSerial("bench.vsync", base::QoS::userInteractive);
  return queue;
}

std::vector<uint64_t> fallbackTicks(double period, size_t count) {
  Recorder rec(count);
  auto ticker = std::make_shared<VsyncTicker>(period, [] { return base::hostTicks(); },
                                              [&] { rec.tick(); });
  ticker->start(timerQueue());
  bool complete = rec.wait(double(count) * period * 3 + 1);
  ticker->stop();
  timerQueue()->sync([] {});
  if (!complete)
    std::fprintf(stderr, "fallback ticks: only %zu of %zu came\n", rec.times().size(), count);
  return rec.times();
}

// Fallback ticks that came because a display tick was 2.5 periods late.
int gFallbacksBetweenDisplayTicks = 0;

// The runner's wiring: a display link on the main run loop feeds displayTick with the frame's
// duration, while the fallback timer runs (and stays silent).
std::vector<uint64_t> displayLinkTicks(size_t count) {
  Recorder rec(count);
  auto ticker = std::make_shared<VsyncTicker>(1.0 / 60, [] { return base::hostTicks(); },
                                              [&] { rec.tick(); });
  ticker->start(timerQueue());
  auto link = runloop::DisplayLink::make([&](runloop::DisplayLink& l) {
    ticker->displayTick(l.targetTimestamp() - l.timestamp());
    if (rec.full()) runloop::RunLoop::main().stop();
  });
  link->add(runloop::RunLoopMode::common);
  runloop::RunLoop::main().runMode(runloop::RunLoopMode::defaultMode, double(count) / 60 * 3 + 1);
  link->invalidate();
  ticker->stop();
  timerQueue()->sync([] {});
  gFallbacksBetweenDisplayTicks += ticker->fallbackTicks();
  return rec.times();
}

// A periodic timerfd read in a loop on a thread of the given class: the least a tick can cost.
std::vector<uint64_t> timerfdTicks(double period, size_t count, base::QoS qos) {
  std::vector<uint64_t> times;
  times.reserve(count);
  std::thread worker = base::startThread("bench.timerfd", qos, [&] {
    int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (fd < 0) return;
    const uint64_t ns = uint64_t(std::llround(period * 1e9));
    itimerspec spec{};
    spec.it_interval.tv_sec = time_t(ns / 1'000'000'000);
    spec.it_interval.tv_nsec = long(ns % 1'000'000'000);
    spec.it_value = spec.it_interval;
    ::timerfd_settime(fd, 0, &spec, nullptr);
    uint64_t expirations;
    while (times.size() < count && ::read(fd, &expirations, sizeof expirations) == sizeof expirations)
      times.push_back(base::hostTicks());
    ::close(fd);
  });
  worker.join();
  return times;
}

struct Case {
  const char* name;
  double period;
  base::QoS peerQoS;  // the class of the thread our ticks come from
  bool displayLink;
};

// The ticker's own rule, applied to other tick times: a tick less than 0.9 period after the last
// one kept is dropped. After a late firing the next, punctual one is such a tick.
std::vector<uint64_t> spaced(const std::vector<uint64_t>& times, uint64_t periodNs) {
  std::vector<uint64_t> kept;
  for (uint64_t t : times)
    if (kept.empty() || t - kept.back() >= 9 * periodNs / 10) kept.push_back(t);
  return kept;
}

struct Jitter {
  std::vector<double> all;  // deviations of every round
  std::vector<double> rates;  // per round: 1 / median deviation (higher is steadier)
  double add(const std::vector<uint64_t>& times, uint64_t periodNs) {
    auto d = deviations(times, periodNs);
    all.insert(all.end(), d.begin(), d.end());
    rates.push_back(1 / std::max(base::testing::RoundsResult::middle(d), 1e-3));
    return rates.back();
  }
  void print(const char* label) const {
    std::printf("  %-32s median %8.1f us  p99 %8.1f us  max %8.1f us  (%zu intervals)\n", label,
                base::testing::RoundsResult::middle(all), percentile(all, 0.99),
                percentile(all, 1.0), all.size());
  }
};

void run(const Case& c, int rounds, double secondsPerSide) {
  const size_t count = std::max<size_t>(8, size_t(secondsPerSide / c.period));
  const uint64_t periodNs = uint64_t(std::llround(c.period * 1e9));
  Jitter ours, peer, peerSpaced;
  auto result = base::testing::peerRounds(
      rounds,
      [&] {
        return ours.add(c.displayLink ? displayLinkTicks(count) : fallbackTicks(c.period, count),
                        periodNs);
      },
      [&] {
        auto times = timerfdTicks(c.period, count, c.peerQoS);
        peerSpaced.add(spaced(times, periodNs), periodNs);
        return peer.add(times, periodNs);
      });
  std::printf("%s, %zu ticks a side, %d rounds: deviation of the tick interval from the period\n",
              c.name, count, rounds);
  ours.print("ours");
  peer.print("bare timerfd");
  if (!c.displayLink) peerSpaced.print("bare timerfd, 0.9-period spacing");
  std::printf("  ratio timerfd/ours median %.2fx (range %.2f .. %.2f)\n", result.median(),
              result.low(), result.high());
  if (c.displayLink)
    std::printf("  %d fallback ticks came while a display tick was 2.5 periods late\n",
                std::exchange(gFallbacksBetweenDisplayTicks, 0));
  if (!c.displayLink) {
    std::vector<double> r;
    for (size_t i = 0; i < ours.rates.size(); ++i) r.push_back(ours.rates[i] / peerSpaced.rates[i]);
    std::printf("  ratio spaced timerfd/ours median %.2fx (range %.2f .. %.2f)\n",
                base::testing::RoundsResult::middle(r), *std::min_element(r.begin(), r.end()),
                *std::max_element(r.begin(), r.end()));
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 6;
  double seconds = argc > 2 ? std::max(0.1, std::atof(argv[2])) : 0.25;
  const Case cases[] = {
      {"fallback timer 60 Hz", 1.0 / 60, base::QoS::userInteractive, false},
      {"fallback timer 240 Hz", 1.0 / 240, base::QoS::userInteractive, false},
      {"display link 60 Hz", 1.0 / 60, base::QoS::defaultQoS, true},
  };
  for (const auto& c : cases) run(c, rounds, seconds);
  return 0;
}
