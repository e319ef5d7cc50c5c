/*
 * Provides the main, global and serial queues on top of the run loop. Main work is posted to the
 * current loop, and global work goes to one of up to eight serial lanes. Each serial queue wraps
 * its work to publish a pending count and a start time in a shared activity record, and the lanes
 * are chosen by that count. Delayed work waits in a loop timer and then enters its queue through
 * async.
 */
#include "platform/runloop/DispatchQueue.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/Log.h"
#include "base/Semaphore.h"
#include "platform/runloop/Nanos.h"

namespace runloop {

namespace {

// The main queue follows whichever loop is current.
class MainDispatchQueue final : public DispatchQueue {
 public:
  void async(std::function<void()> work) override { Loop::current()->postMain(std::move(work)); }
  void sync(const std::function<void()>& work) override {
    // Waiting here would block the very thread that has to run the work, so the call aborts
    // instead of hanging.
    if (isMainThread()) {
      base::logError(base::LogTag::runloop, "sync onto the main queue from the main thread");
      std::abort();
    }
    base::Semaphore done;
    // Capturing by reference works because this frame stays alive until the work has run and
    // signalled.
    Loop::current()->postMain([&] {
      work();
      done.signal();
    });
    done.wait();
  }
  const std::string& label() const override { return label_; }
  bool isCurrent() const override { return isMainThread(); }

 protected:
  std::shared_ptr<Loop> loop() const override { return Loop::current(); }

 private:
  std::string label_ = "com.apple.main-thread";
};

// Serial lanes that take work when idle; at most kMaxLanes threads.
class GlobalDispatchQueue final : public DispatchQueue {
 public:
  static constexpr size_t kMaxLanes = 8;
  GlobalDispatchQueue(const std::shared_ptr<Loop>& loop, base::QoS qos, std::string label)
      : loop_(loop), qos_(qos), label_(std::move(label)) {}

  void async(std::function<void()> work) override { pick()->async(std::move(work)); }
  void sync(const std::function<void()>& work) override { pick()->sync(work); }
  const std::string& label() const override { return label_; }
  // True on the thread of any lane, since the lanes together form one queue.
  bool isCurrent() const override {
    std::lock_guard lock(mutex_);
    for (auto& lane : lanes_)
      if (lane->isCurrent()) return true;
    return false;
  }

 protected:
  std::shared_ptr<Loop> loop() const override { return loop_.lock(); }

 private:
  // Prefers an idle lane, then a new one, and only at the limit the lane with the least pending
  // work, the first one on a tie. With two lanes holding 3 and 1 items, a third is created; with
  // eight busy lanes, the one holding 1 is taken. Items of one global queue can thus overlap and
  // finish out of order.
  std::shared_ptr<SerialDispatchQueue> pick() {
    std::lock_guard lock(mutex_);
    std::shared_ptr<SerialDispatchQueue> best;
    for (auto& lane : lanes_) {
      if (lane->pending() == 0) return lane;
      if (!best || lane->pending() < best->pending()) best = lane;
    }
    if (lanes_.size() < kMaxLanes) {
      auto loop = loop_.lock();
      // A lane registers itself with a loop when it is built, so it needs a live one even if the
      // queue's own loop is gone.
      if (!loop) loop = Loop::current();
      lanes_.push_back(std::make_shared<SerialDispatchQueue>(
          loop, label_ + "#" + std::to_string(lanes_.size() + 1), qos_));
      return lanes_.back();
    }
    return best;
  }

  // Weak because the loop owns its global queues, and a strong pointer back would keep both alive
  // forever.
  std::weak_ptr<Loop> loop_;
  base::QoS qos_;
  std::string label_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<SerialDispatchQueue>> lanes_;
};

const char* qosName(base::QoS qos) {
  switch (qos) {
    case base::QoS::userInteractive: return "user-interactive";
    case base::QoS::userInitiated: return "user-initiated";
    case base::QoS::defaultQoS: return "default";
    case base::QoS::utility: return "utility";
    case base::QoS::background: return "background";
  }
  return "default";
}

}  // namespace

std::shared_ptr<DispatchQueue> DispatchQueue::main() {
  static auto instance = std::make_shared<MainDispatchQueue>();
  return instance;
}

std::shared_ptr<DispatchQueue> DispatchQueue::global(base::QoS qos) {
  return Loop::current()->globalQueue(qos);
}

std::shared_ptr<DispatchQueue> Loop::globalQueue(base::QoS qos) {
  // The lock lets threads that ask at the same time get the same queue for a QoS. Its label is,
  // for example, "global.utility", and its first lane is "global.utility#1".
  std::lock_guard lock(queuesMutex_);
  auto& q = globals_[qos];
  if (!q)
    q = std::make_shared<GlobalDispatchQueue>(shared_from_this(), qos,
                                              std::string("global.") + qosName(qos));
  return q;
}

std::shared_ptr<DispatchQueue> DispatchQueue::makeSerial(std::string label, base::QoS qos) {
  return std::make_shared<SerialDispatchQueue>(Loop::current(), std::move(label), qos);
}

void DispatchQueue::async(const std::shared_ptr<WorkItem>& item) {
  async([item] { item->perform(); });
}

std::shared_ptr<WorkItem> DispatchQueue::asyncAfter(double seconds, std::function<void()> work) {
  auto item = std::make_shared<WorkItem>(std::move(work));
  asyncAfter(seconds, item);
  return item;
}

void DispatchQueue::asyncAfter(double seconds, const std::shared_ptr<WorkItem>& item) {
  auto l = loop();
  if (!l) return;
  // 0.25 becomes 250000000 nanoseconds. Zero and negative delays become 0 but still go through a
  // timer.
  uint64_t delay = seconds > 0 ? uint64_t(std::llround(seconds * 1e9)) : 0;
  std::weak_ptr<DispatchQueue> weakSelf = weak_from_this();
  // The main queue is a process-wide object; other queues may go away before the delay ends,
  // and their pending delayed work goes with them.
  l->addTimer(l->now() + delay, 0, [weakSelf, item] {
    // Checked when the timer fires, so an item cancelled during the delay never reaches the queue.
    if (item->isCancelled()) return;
    if (auto q = weakSelf.lock()) q->async(item);
  });
}

SerialDispatchQueue::SerialDispatchQueue(const std::shared_ptr<Loop>& loop, std::string label,
                                         base::QoS qos)
    : loop_(loop), activity_(std::make_shared<QueueActivity>()), queue_(label, qos) {
  // The label is moved only here, after queue_ has been built from it.
  activity_->label = std::move(label);
  loop->registerQueue(activity_);
}

std::function<void()> SerialDispatchQueue::tracked(std::function<void()> work) {
  // Counted when the work is handed in, not when it starts, so waiting items already weigh in the
  // choice of a lane.
  activity_->pending.fetch_add(1);
  // The closure shares the activity record, so the record outlives the queue object if needed, but
  // holds the loop weakly so that queued work does not keep it alive.
  return [activity = activity_, loop = loop_, work = std::move(work)] {
    activity->runningSince.store(realNow());
    work();
    // Zero marks the queue as not running anything.
    activity->runningSince.store(0);
    activity->pending.fetch_sub(1);
    if (auto l = loop.lock()) l->noteProgress();
  };
}

void SerialDispatchQueue::async(std::function<void()> work) {
  queue_.async(tracked(std::move(work)));
}

void SerialDispatchQueue::sync(const std::function<void()>& work) {
  queue_.sync(tracked(work));
}

}  // namespace runloop

