#include "base/SerialQueue.h"

#include <algorithm>
#include <chrono>

#include "base/Clock.h"
#include "base/Semaphore.h"

namespace base {
namespace {
bool later(const auto& a, const auto& b) {
  return a.due != b.due ? a.due > b.due : a.seq > b.seq;
}
}  // namespace

SerialQueue::SerialQueue(std::string label, QoS qos) : label_(std::move(label)) {
  Semaphore started;
  worker_ = startThread(label_, qos, [this, &started] {
    {
      std::lock_guard lock(mutex_);
      workerId_ = std::this_thread::get_id();
    }
    started.signal();
    loop();
  });
  started.wait();
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) {
    if (std::this_thread::get_id() == worker_.get_id())
      worker_.detach();
    else
      worker_.join();
  }
}

void SerialQueue::async(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    ready_.push_back(std::move(work));
  }
  cv_.notify_one();
}

void SerialQueue::sync(const std::function<void()>& work) {
  if (isCurrent()) {
    work();
    return;
  }
  Semaphore done;
  async([&] {
    work();
    done.signal();
  });
  done.wait();
}

std::shared_ptr<WorkItem> SerialQueue::asyncAfter(double seconds, std::function<void()> work) {
  auto item = std::make_shared<WorkItem>(std::move(work));
  asyncAfter(seconds, item);
  return item;
}

void SerialQueue::asyncAfter(double seconds, std::shared_ptr<WorkItem> item) {
  uint64_t delay = seconds <= 0 ? 0 : static_cast<uint64_t>(seconds * 1e9);
  {
    std::lock_guard lock(mutex_);
    delayed_.push_back({hostTicks() + delay, seq_++, std::move(item)});
    std::push_heap(delayed_.begin(), delayed_.end(), [](auto& a, auto& b) { return later(a, b); });
  }
  cv_.notify_one();
}

bool SerialQueue::isCurrent() const {
  std::lock_guard lock(mutex_);
  return std::this_thread::get_id() == workerId_;
}

void SerialQueue::loop() {
  auto cmp = [](auto& a, auto& b) { return later(a, b); };
  std::unique_lock lock(mutex_);
  for (;;) {
    uint64_t now = hostTicks();
    while (!delayed_.empty() && delayed_.front().due <= now) {
      std::pop_heap(delayed_.begin(), delayed_.end(), cmp);
      auto item = std::move(delayed_.back().item);
      delayed_.pop_back();
      ready_.push_back([item] { item->perform(); });
    }
    if (!ready_.empty()) {
      auto work = std::move(ready_.front());
      ready_.pop_front();
      lock.unlock();
      work();
      lock.lock();
      continue;
    }
    if (stopping_) return;
    if (delayed_.empty()) {
      cv_.wait(lock);
    } else {
      uint64_t due = delayed_.front().due;
      cv_.wait_for(lock, std::chrono::nanoseconds(due > now ? due - now : 0));
    }
  }
}

}  // namespace base
