/*
 * Gathers timing samples per stage and prints them periodically from a background thread.
 * Measuring threads add to a stage under its own lock; the reporter takes and clears each stage in
 * turn, so a line is no single snapshot of them all.
 */
#include "vmm/machine/HVPerf.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/Thread.h"

namespace davoz::HVPerf {

void Stage::add(uint64_t ns) {
  std::lock_guard guard(lock_);
  totals_.count += 1;
  totals_.total += ns;
  if (ns > totals_.maxNs) totals_.maxNs = ns;
}

Stage::Totals Stage::takeTotals() {
  std::lock_guard guard(lock_);
  Totals t = totals_;
  totals_ = {};
  return t;
}

std::string Counters::reportLine(double interval) {
  std::string line = "[perf " + std::to_string(static_cast<long long>(interval)) + "s]";
  for (Stage* stage : all_) {
    Stage::Totals t = stage->takeTotals();
    // Four samples totalling 10,000,000 ns print as 4/2.50ms; an empty interval prints 0.00
    // instead of dividing by zero.
    double avgMs = t.count == 0 ? 0 : static_cast<double>(t.total) / t.count / 1e6;
    char item[160];
    std::snprintf(item, sizeof item, " %s=%lld/%.2fms/max%.1f", stage->name().c_str(),
                  static_cast<long long>(t.count), avgMs, static_cast<double>(t.maxNs) / 1e6);
    line += item;
  }
  return line;
}

std::unique_ptr<Reporter> Counters::startReporter(double interval) {
  // An interval that is not a positive finite number would spin or overflow the sleep.
  if (!(interval > 0) || !std::isfinite(interval)) return nullptr;
  // The enabled test comes first so that disabled counters never claim the flag; the exchange lets
  // one of several callers win.
  if (!enabled_ || started_.exchange(true)) return nullptr;
  return std::unique_ptr<Reporter>(new Reporter(*this, interval));
}

Reporter::Reporter(Counters& counters, double interval) : counters_(counters) {
  thread_ = base::startThread("hvperf", base::QoS::utility, [this, interval] {
    // Bounded so that the deadline fits the clock.
    const auto period = std::chrono::duration<double>(std::min(interval, 1e7));
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(lock_);
        // True only when stopping, so the samples of the unfinished interval are not printed.
        if (wake_.wait_for(lock, period, [&] { return stopping_; })) return;
      }
      std::string line = counters_.reportLine(interval) + "\n";
      std::fputs(line.c_str(), stderr);
    }
  });
}

Reporter::~Reporter() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  // Cleared after the join, so a new reporter cannot overlap the old thread.
  counters_.started_.store(false);
}

}  // namespace davoz::HVPerf
