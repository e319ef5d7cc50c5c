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
  // Waits at most the given seconds (0: takes a unit only if one is there); false on time-out.
  bool waitFor(double seconds);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int64_t count_;
};

}  // namespace base
