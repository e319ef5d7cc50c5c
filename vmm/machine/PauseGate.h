#pragma once
// The gate every vCPU thread passes before each guest entry. Open: pass at once. Closed: park,
// polling so that posted jobs still run and a machine-wide stop is noticed.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace davoz {

class PauseGate {
 public:
  PauseGate() = default;
  PauseGate(const PauseGate&) = delete;
  PauseGate& operator=(const PauseGate&) = delete;

  void set(bool paused) {
    std::lock_guard<std::mutex> lock(mutex_);
    paused_ = paused;
    pausedHint_.store(paused, std::memory_order_release);
    cond_.notify_all();
  }
  bool isPaused() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return paused_;
  }
  int parkedCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return parked_;
  }

  // Returns whether the gate was closed on entry (the caller was parked). abort() runs without
  // the mutex held, once right after parking and then once per poll interval or broadcast;
  // answering true leaves the gate although it is still closed. A template so the per-entry
  // path allocates nothing.
  template <typename Abort>
  bool waitWhilePaused(double pollInterval, Abort&& abort) {
    // The open gate, on every guest entry, costs one load. A close that races with it is
    // seen at the next entry, as it would be had it come a moment later.
    if (!pausedHint_.load(std::memory_order_acquire)) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!paused_) return false;
    ++parked_;
    auto poll = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(pollInterval));
    for (;;) {
      lock.unlock();
      bool leave = abort();
      lock.lock();
      if (leave || !paused_) break;
      cond_.wait_until(lock, std::chrono::steady_clock::now() + poll);
      if (!paused_) break;
    }
    --parked_;
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cond_;
  bool paused_ = false;
  std::atomic<bool> pausedHint_{false};  // paused_, readable without the mutex
  int parked_ = 0;
};

}  // namespace davoz
