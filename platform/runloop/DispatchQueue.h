#pragma once
// Dispatch queues over the process loop: the main queue (run by the main run loop in every
// mode), labelled serial queues (one worker thread each, base::SerialQueue) and a global queue
// per class of service (a few serial lanes; work goes to an idle lane). Delays are measured on
// the loop's clock, so a test loop's virtual time drives asyncAfter.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/SerialQueue.h"
#include "base/Thread.h"
#include "platform/runloop/Loop.h"

namespace runloop {

using WorkItem = base::WorkItem;

class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
 public:
  static std::shared_ptr<DispatchQueue> main();
  static std::shared_ptr<DispatchQueue> global(base::QoS qos = base::QoS::defaultQoS);
  static std::shared_ptr<DispatchQueue> makeSerial(std::string label,
                                                   base::QoS qos = base::QoS::defaultQoS);
  virtual ~DispatchQueue() = default;

  virtual void async(std::function<void()> work) = 0;
  void async(const std::shared_ptr<WorkItem>& item);
  // Runs `work` after `seconds` of the loop's clock; cancelling the item drops it.
  std::shared_ptr<WorkItem> asyncAfter(double seconds, std::function<void()> work);
  void asyncAfter(double seconds, const std::shared_ptr<WorkItem>& item);
  // Waits for `work` to run on the queue. On the main queue it must come from another thread
  // (the main thread would wait for itself): called on the main thread it aborts.
  virtual void sync(const std::function<void()>& work) = 0;
  template <typename T>
  T syncValue(const std::function<T()>& work) {
    std::optional<T> out;
    sync([&] { out.emplace(work()); });
    return std::move(*out);
  }

  virtual const std::string& label() const = 0;
  virtual bool isCurrent() const = 0;

 protected:
  virtual std::shared_ptr<Loop> loop() const = 0;
};

// A serial queue with its activity visible to the loop.
class SerialDispatchQueue final : public DispatchQueue {
 public:
  SerialDispatchQueue(const std::shared_ptr<Loop>& loop, std::string label, base::QoS qos);
  void async(std::function<void()> work) override;
  void sync(const std::function<void()>& work) override;
  const std::string& label() const override { return activity_->label; }
  bool isCurrent() const override { return queue_.isCurrent(); }
  int64_t pending() const { return activity_->pending.load(); }

 protected:
  std::shared_ptr<Loop> loop() const override { return loop_.lock(); }

 private:
  std::function<void()> tracked(std::function<void()> work);

  std::weak_ptr<Loop> loop_;
  std::shared_ptr<QueueActivity> activity_;
  base::SerialQueue queue_;
};

}  // namespace runloop
