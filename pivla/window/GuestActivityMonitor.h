#pragma once
// The guest's disk and network activity and the runner's CPU use, as one small state for the
// status bar and the toolbar's indicator. Samples ten times a second on a queue of its own, only
// while someone listens, and tells the listeners on the main thread only when the state changes.
//
// Threads: addObserver/removeObserver/current on the main thread; sampling and the timer on the
// queue "pivla.activity"; states cross to the main queue holding the monitor weakly.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "platform/runloop/DispatchQueue.h"
#include "platform/runloop/DispatchSource.h"

namespace pivla {

class GuestActivityMonitor : public std::enable_shared_from_this<GuestActivityMonitor> {
 public:
  struct State {
    bool disk = false;  // the disk counter changed within the last 0.35 s
    bool net = false;   // the same for the network counter
    // The runner's CPU use in percent of all its vCPUs, once measured.
    std::optional<int> cpu;
    bool operator==(const State&) const = default;
  };
  // Where the numbers come from; tests hand in their own. Read on the monitor's queue.
  class Sources {
   public:
    virtual ~Sources() = default;
    virtual uint64_t disk() const = 0;
    virtual uint64_t net() const = 0;
    // User plus system CPU seconds of the process.
    virtual double cpuSeconds() const = 0;
    // Seconds on the loop's clock.
    virtual double now() const = 0;
  };
  using Observer = std::function<void(const State&)>;

  static constexpr double interval = 0.1;
  static constexpr double activeFor = 0.35;

  // The window makes one over processSources() with the machine's vCPU count.
  static std::shared_ptr<GuestActivityMonitor> make(int vcpus, std::unique_ptr<const Sources> sources);
  // The counters and clocks of this process.
  static std::unique_ptr<const Sources> processSources();
  // Percent of `vcpus` busy for `cpuDelta` CPU seconds over `wallDelta` seconds, 0...100.
  static int cpuPercent(double cpuDelta, double wallDelta, int vcpus);

  // Main thread. The observer hears the current state at once; the first one starts sampling.
  int addObserver(Observer observer);
  // Main thread; the last one's removal stops sampling.
  void removeObserver(int id);
  // Main thread: the last state delivered.
  const State& current() const { return current_; }

  // The monitor's queue.
  void start();
  void stop();
  void sample();
  bool running() const { return timer_ != nullptr; }

  const int vcpus;
  const std::shared_ptr<runloop::DispatchQueue>& queue() const { return q_; }

 private:
  GuestActivityMonitor(int vcpus, std::unique_ptr<const Sources> sources);

  std::unique_ptr<const Sources> sources_;
  std::shared_ptr<runloop::DispatchQueue> q_;
  // The queue's.
  std::shared_ptr<runloop::DispatchSource> timer_;
  uint64_t lastDisk_ = 0, lastNet_ = 0;
  double diskAt_ = 0, netAt_ = 0;
  std::optional<std::pair<double, double>> cpuBase_;  // (CPU seconds, wall seconds)
  int64_t ticks_ = 0;
  State sampled_;
  // The main thread's.
  std::map<int, Observer> observers_;
  int nextID_ = 0;
  State current_;
};

}  // namespace pivla
