#pragma once
// Optional process-wide timing counters for the frame path. HV_PERF=1 switches them on; a
// background reporter then writes one line per interval to standard error. When they are off,
// measuring costs one test of a flag.
#include <array>
#include <condition_variable>
#include <cstdint>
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

// Off until the runner switches the counters on from its settings (HV_PERF), before any frame.
bool enabled();
void setEnabled(bool on);

Stage& scan();
Stage& frame();
Stage& present();
Stage& drawn();
Stage& preview();
Stage& input();
Stage& gpu();
Stage& vsync();
// Every stage, in report order.
const std::array<Stage*, 8>& all();

// Monotonic nanoseconds.
inline uint64_t now() { return base::hostTicks(); }

// Runs body and returns its result; when enabled, the time it took (also when it throws) is
// added to the stage.
template <class Body>
decltype(auto) measure(Stage& stage, Body&& body) {
  if (!enabled()) return body();
  struct Timer {
    Stage& stage;
    uint64_t start;
    ~Timer() { stage.add(now() - start); }
  } timer{stage, now()};
  return body();
}

class Reporter;
std::unique_ptr<Reporter> startReporter(double interval);

// The reporter thread: one line per interval on standard error until released; the destructor
// wakes it from its sleep and joins it.
class Reporter {
 public:
  ~Reporter();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

 private:
  friend std::unique_ptr<Reporter> startReporter(double interval);
  explicit Reporter(double interval);
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// A reporter when enabled and none runs in the process; else nothing. interval: seconds;
// anything but a positive finite number starts nothing.
std::unique_ptr<Reporter> startReporter(double interval);
// Whether a reporter runs now.
bool reporterStarted();

// The report of one interval: "[perf <interval>s]" and one item per stage. Starts a new interval
// for every stage.
std::string reportLine(double interval);

}  // namespace davoz::HVPerf
