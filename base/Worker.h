#pragma once
// A thread owned by an object. Destroying the Worker asks its body to stop, wakes it and joins
// it. When the last owner goes away on the worker's own thread (its body dropped the last
// reference), the join is handed to a reaper queue, which joins the thread once it has returned.
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/Thread.h"

namespace base {

class SerialQueue;

// What a Worker's body checks: its sleeps end early and its descriptor becomes readable once
// stop is requested, so a body blocked in a sleep or a poll wakes.
class StopToken {
 public:
  bool requested() const;
  // Waits up to `seconds`; false when stop was requested before or during the wait.
  bool sleepFor(double seconds) const;
  // Readable once stop is requested: put it beside what the body waits on in its poll set.
  int fd() const;

 private:
  friend class Worker;
  struct Shared;
  explicit StopToken(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

class Worker {
 public:
  using Body = std::function<void(const StopToken&)>;
  struct Options {
    QoS qos = QoS::defaultQoS;
    // Called once by requestStop, for a body that waits on something of its own (a condition
    // variable, a blocking call) the token cannot reach.
    std::function<void()> wake;
    // Joins the thread when the Worker is destroyed on it; it must outlive the thread. Null
    // means the process's reaper.
    SerialQueue* reaper = nullptr;
  };

  Worker(std::string name, Body body);
  Worker(std::string name, Body body, Options options);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  const std::string& name() const { return name_; }
  void requestStop();
  // Requests and joins; on the worker's own thread it only requests.
  void stop();
  // The body has returned.
  bool finished() const;
  std::thread::id id() const { return id_; }

  // The process's reaper queue: never destroyed, it joins threads whose owners ended on them.
  static SerialQueue& reaper();

 private:
  const std::string name_;
  Options options_;
  StopToken token_;
  std::thread thread_;
  std::thread::id id_;
};

// Joins `thread` unless it is the calling thread; then the join goes to `reaper` (the process's
// reaper when null), which runs it once the thread returns.
void joinOrReap(std::thread& thread, SerialQueue* reaper = nullptr);

}  // namespace base
