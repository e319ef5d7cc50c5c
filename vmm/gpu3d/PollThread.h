#pragma once
// A thread that runs `tick` every period on absolute deadlines, so a late wake-up does not shift
// the ones after it; missed ticks are dropped rather than run back to back. Destroying it stops
// and joins the thread (a tick in progress finishes first); a tick must therefore never destroy
// its own PollThread.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace davoz {

class PollThread {
 public:
  PollThread(const std::string& name, std::chrono::nanoseconds period, std::function<void()> tick);
  ~PollThread();
  PollThread(const PollThread&) = delete;
  PollThread& operator=(const PollThread&) = delete;

 private:
  void run();

  std::chrono::nanoseconds period_;
  std::function<void()> tick_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace davoz
