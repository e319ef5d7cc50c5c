#pragma once
// A serial work queue: one named worker thread runs submitted work in FIFO order. Delayed work
// (asyncAfter) joins the FIFO when its time comes and can be cancelled until it starts.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/Thread.h"

namespace base {

// A cancellable piece of work. Cancelling before it starts makes perform() a no-op.
class WorkItem {
 public:
  explicit WorkItem(std::function<void()> body) : body_(std::move(body)) {}
  void cancel() { cancelled_ = true; }
  bool isCancelled() const { return cancelled_.load(); }
  void perform() {
    if (!cancelled_.load() && body_) body_();
  }

 private:
  std::function<void()> body_;
  std::atomic<bool> cancelled_{false};
};

class SerialQueue {
 public:
  explicit SerialQueue(std::string label, QoS qos = QoS::defaultQoS);
  // Runs the work already queued, drops delayed work that is not yet due, joins the worker.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void async(std::function<void()> work);
  // Runs work on the queue and waits for it. Calling it from the queue's own thread would wait
  // forever, so that runs the work inline instead.
  void sync(const std::function<void()>& work);
  template <typename T>
  T syncValue(const std::function<T()>& work) {
    std::optional<T> out;
    sync([&] { out.emplace(work()); });
    return std::move(*out);
  }
  // Schedules work after the given seconds; the returned item can be cancelled.
  std::shared_ptr<WorkItem> asyncAfter(double seconds, std::function<void()> work);
  void asyncAfter(double seconds, std::shared_ptr<WorkItem> item);

  bool isCurrent() const;
  const std::string& label() const { return label_; }

 private:
  struct Delayed {
    uint64_t due;
    uint64_t seq;
    std::shared_ptr<WorkItem> item;
  };
  // Shared with the worker thread, so that a queue destroyed by its own work leaves the worker
  // a live state to finish with.
  struct State {
    mutable std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> ready;
    std::vector<Delayed> delayed;  // kept as a min-heap on (due, seq)
    uint64_t seq = 0;
    bool stopping = false;
    std::thread::id workerId;
  };
  static void loop(State& state);

  std::string label_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread worker_;
};

}  // namespace base
