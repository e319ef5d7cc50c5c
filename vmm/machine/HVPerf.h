#pragma once
// Optional timing counters for the frame path. One Counters object per run, made from the
// monitor settings (HV_PERF=1 switches it on) and handed to the parts that measure: the firmware
// framebuffer, the window's frame roads, the previews. A background reporter then writes one line
// per interval to standard error. When they are off, or a part has none, measuring costs one test.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/Clock.h"

namespace davoz::HVPerf {

class Stage {
 public:
  explicit Stage(std::string name) : name_(std::move(name)) {}
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

  const std::string& name() const { return name_; }
  // One sample of ns nanoseconds; callable from any thread.
  void add(uint64_t ns);

  struct Totals {
    int64_t count = 0;
    uint64_t total = 0;  // wraps on overflow
    uint64_t maxNs = 0;
  };
  // The samples since the last call, which starts a new interval.
  Totals takeTotals();

 private:
  const std::string name_;
  std::mutex lock_;
  Totals totals_;
};

class Reporter;

// The run's counters: one stage per step of the frame path, switched on or off for good when
// made. Threads: any thread adds samples; the reporter takes them.
class Counters {
 public:
  explicit Counters(bool enabled) : enabled_(enabled) {}
  Counters(const Counters&) = delete;
  Counters& operator=(const Counters&) = delete;

  bool enabled() const { return enabled_; }

  Stage& scan() { return scan_; }
  Stage& frame() { return frame_; }
  Stage& present() { return present_; }
  Stage& drawn() { return drawn_; }
  Stage& preview() { return preview_; }
  Stage& input() { return input_; }
  Stage& gpu() { return gpu_; }
  Stage& vsync() { return vsync_; }
  // Every stage, in report order.
  const std::array<Stage*, 8>& all() const { return all_; }

  // The report of one interval: "[perf <interval>s]" and one item per stage. Starts a new
  // interval for every stage.
  std::string reportLine(double interval);

  // A reporter over these counters when they are on and none of theirs runs; else nothing.
  // interval: seconds; anything but a positive finite number starts nothing. Released before
  // the counters.
  std::unique_ptr<Reporter> startReporter(double interval);
  // Whether a reporter of these counters runs now (tests read it).
  bool reporterStarted() const { return started_.load(); }

 private:
  friend class Reporter;
  const bool enabled_;
  Stage scan_{"scan"}, frame_{"frame"}, present_{"present"}, drawn_{"drawn"}, preview_{"preview"},
      input_{"input"}, gpu_{"gpu"}, vsync_{"vsync"};
  const std::array<Stage*, 8> all_{&scan_, &frame_, &present_, &drawn_, &preview_, &input_, &gpu_, &vsync_};
  std::atomic<bool> started_{false};
};

// Which stage of the counters a measuring point feeds (&Counters::present and the others).
using Pick = Stage& (Counters::*)();

// Monotonic nanoseconds.
inline uint64_t now() { return base::hostTicks(); }

// Whether `perf` exists and is on.
inline bool on(const Counters* perf) { return perf && perf->enabled(); }

// One sample for the picked stage when `perf` is on.
inline void add(Counters* perf, Pick pick, uint64_t ns) {
  if (on(perf)) std::invoke(pick, *perf).add(ns);
}

// Runs body and returns its result; when `perf` is on, the time it took (also when it throws) is
// added to the picked stage.
template <class Body>
decltype(auto) measure(Counters* perf, Pick pick, Body&& body) {
  if (!on(perf)) return body();
  struct Timer {
    Stage& stage;
    uint64_t start;
    ~Timer() { stage.add(now() - start); }
  } timer{std::invoke(pick, *perf), now()};
  return body();
}

// The reporter thread: one line per interval on standard error until released; the destructor
// wakes it from its sleep and joins it.
class Reporter {
 public:
  ~Reporter();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

 private:
  friend class Counters;
  Reporter(Counters& counters, double interval);
  Counters& counters_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace davoz::HVPerf
