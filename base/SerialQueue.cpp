#include "base/SerialQueue.h"

#include <algorithm>
#include <chrono>

#include "base/Clock.h"
#include "base/Semaphore.h"
#include "base/Worker.h"

namespace base {
namespace {
bool later(const auto& a, const auto& b) {
  return a.due != b.due ? a.due > b.due : a.seq > b.seq;
}
}  // namespace

SerialQueue::SerialQueue(std::string label, QoS qos) : label_(std::move(label)) {
  Semaphore started;
  worker_ = startThread(label_, qos, [state = state_, &started] {
    {
      std::lock_guard lock(state->mutex);
      state->workerId = std::this_thread::get_id();
    }
    started.signal();
    loop(*state);
  });
  started.wait();
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  // Work that destroys its own queue leaves the join to the reaper.
  joinOrReap(worker_);
}

void SerialQueue::async(std::function<void()> work) {
  {
    std::lock_guard lock(state_->mutex);
    state_->ready.push_back(std::move(work));
  }
  state_->cv.notify_one();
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
    std::lock_guard lock(state_->mutex);
    state_->delayed.push_back({hostTicks() + delay, state_->seq++, std::move(item)});
    std::push_heap(state_->delayed.begin(), state_->delayed.end(),
                   [](auto& a, auto& b) { return later(a, b); });
  }
  state_->cv.notify_one();
}

bool SerialQueue::isCurrent() const {
  std::lock_guard lock(state_->mutex);
  return std::this_thread::get_id() == state_->workerId;
}

void SerialQueue::loop(State& s) {
  auto cmp = [](auto& a, auto& b) { return later(a, b); };
  std::unique_lock lock(s.mutex);
  for (;;) {
    uint64_t now = hostTicks();
    while (!s.delayed.empty() && s.delayed.front().due <= now) {
      std::pop_heap(s.delayed.begin(), s.delayed.end(), cmp);
      auto item = std::move(s.delayed.back().item);
      s.delayed.pop_back();
      s.ready.push_back([item] { item->perform(); });
    }
    if (!s.ready.empty()) {
      auto work = std::move(s.ready.front());
      s.ready.pop_front();
      lock.unlock();
      work();
      work = nullptr;  // release what the work captured before taking the lock again
      lock.lock();
      continue;
    }
    if (s.stopping) return;
    if (s.delayed.empty()) {
      s.cv.wait(lock);
    } else {
      uint64_t due = s.delayed.front().due;
      s.cv.wait_for(lock, std::chrono::nanoseconds(due > now ? due - now : 0));
    }
  }
}

}  // namespace base
