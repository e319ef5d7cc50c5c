#pragma once
// A counting semaphore with a timed wait.
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace base {

class Semaphore {
 public:
  explicit Semaphore(int64_t initial = 0) : count_(initial) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void signal();
  void wait();
  // Waits at most the given seconds; returns false on time-out.
  bool waitFor(double seconds);
  // Takes one unit if available without waiting.
  bool tryWait();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int64_t count_;
};

}  // namespace base
