// Scheduling of vCPUs. In turns, one engine executes at a time, for slices of kSliceNanos while
// another waits; a watchdog thread ends slices and wakes vCPUs at their timer deadlines by
// asking the executing engine to stop at its next block. In parallel, every engine executes
// when its vCPU runs, and the watchdog only stops each at its timer deadline.
#include <algorithm>
#include <chrono>

#include "platform/hypervisor/InterruptNotify.h"
#include "platform/hypervisor/Vm.h"

namespace hypervisor {

bool Vm::acquire(Vcpu& v) {
  if (parallel_) {
    // Before the vCPU looks at its maintenance (Vm::hasMaintenance).
    inGuest_[v.index()].store(true);
    deadlines_[v.index()].store(UINT64_MAX, std::memory_order_relaxed);
    return true;
  }
  // Nobody waits (always so for a lone vCPU): take the engine if it is free, without the lock.
  if (waiting_.load() == 0) {
    Vcpu* none = nullptr;
    if (executing_.compare_exchange_strong(none, &v)) {
      started(v);
      return true;
    }
  }
  std::unique_lock lock(mutex_);
  if (!std::exchange(requeued_[v.index()], false)) {
    // The executing vCPU's slice is timed from the moment someone waits for it.
    if (queue_.empty()) sliceStart_ = base::hostTicks();
    queue_.push_back(&v);
    // Before looking at executing_: a release() that misses this count cleared executing_ first.
    waiting_.fetch_add(1);
  }
  if (executing_.load()) watchCv_.notify_all();  // a waiter now limits the executing slice
  bool taken = false;
  scheduleCv_.wait(lock, [&] {
    if (v.cancelRequested.load()) return true;
    Vcpu* none = nullptr;
    taken = queue_.front() == &v && executing_.compare_exchange_strong(none, &v);
    // Another vCPU took the engine without the lock after this one counted itself: the
    // watchdog may not know that someone waits, and must end that slice.
    if (!taken && none) watchCv_.notify_all();
    return taken;
  });
  waiting_.fetch_sub(1);
  if (!taken) {  // cancelled
    std::erase(queue_, &v);
    scheduleCv_.notify_all();
    return false;
  }
  queue_.pop_front();
  started(v);
  if (!queue_.empty()) {
    sliceStart_ = base::hostTicks();
    watchCv_.notify_all();  // the watchdog ends the slice for the waiter
  }
  return true;
}

void Vm::started(Vcpu& v) {
  // Only the vCPU holding executing_ touches lastExecuted_; the hand-over orders the accesses.
  if (lastExecuted_ != &v) v.othersRan = true;
  lastExecuted_ = &v;
  deadline_.store(UINT64_MAX, std::memory_order_relaxed);  // the watchdog reads it locked
}

void Vm::release(Vcpu& v, bool again) {
  if (parallel_) {
    inGuest_[v.index()].store(false);
    noteAck();  // an issuer of a TLB invalidation may wait for this vCPU
    return;
  }
  if (again && waiting_.load() != 0) {
    // In the queue before the engine is free. Otherwise the woken waiter, run first by the host
    // on this core, found nobody waiting, and spun on its hints (or its slice) until the host ran
    // this thread again to queue it.
    std::lock_guard lock(mutex_);
    if (queue_.empty()) sliceStart_ = base::hostTicks();
    queue_.push_back(&v);
    waiting_.fetch_add(1);
    requeued_[v.index()] = true;
    executing_.store(nullptr);
    scheduleCv_.notify_all();
    return;
  }
  // Without the lock when nobody waits. The order (clear, then count) pairs with acquire()'s
  // (count, then look), so a waiter is never missed.
  executing_.store(nullptr);
  if (waiting_.load() == 0) return;
  std::lock_guard lock(mutex_);
  scheduleCv_.notify_all();
}

void Vm::leaveQueue(Vcpu& v) {
  if (parallel_) return;
  std::lock_guard lock(mutex_);
  if (!std::exchange(requeued_[v.index()], false)) return;
  std::erase(queue_, &v);
  waiting_.fetch_sub(1);
  scheduleCv_.notify_all();  // the next in the queue may be first now
}

void Vm::setDeadline(Vcpu& v, uint64_t deadline) {
  if (parallel_) {
    deadlines_[v.index()].store(deadline);
    // The watchdog wakes before this deadline anyway unless it is earlier than its wake-up or
    // the watchdog is looking at the deadlines right now (it may have missed this one).
    const uint64_t wake = watchWake_.load();
    if (wake != 0 && wake <= deadline) return;
    std::lock_guard lock(mutex_);
    watchCv_.notify_all();
    return;
  }
  std::lock_guard lock(mutex_);
  if (executing_ != &v || deadline_ == deadline) return;
  deadline_ = deadline;
  if (deadline != UINT64_MAX) watchCv_.notify_all();
}

void Vm::requestExit(Vcpu& v) {
  v.cancelRequested.store(true);
  std::lock_guard lock(mutex_);
  v.requestStop();
  scheduleCv_.notify_all();
}

void Vm::refresh(CpuMask changed) {
  if (!changed) return;
  std::lock_guard lock(mutex_);
  for (int i = 0; i < kMaxVcpus; ++i) {
    if (!(changed >> i & 1) || !vcpus_[i]) continue;
    Vcpu& v = *vcpus_[i];
    v.refreshRequested.store(true);
    v.requestStop();
    // A vCPU sleeping in the monitor's WFI wait learns of it here; under the lock, so that
    // destroying the vCPU waits for a call in flight.
    if (v.interruptNotify) v.interruptNotify(v.interruptNotifyContext);
  }
}

hv_return_t Vm::setInterruptNotify(hv_vcpu_t id, void (*notify)(void*), void* context) {
  std::lock_guard lock(mutex_);
  if (id >= kMaxVcpus || !vcpus_[id]) return HV_BAD_ARGUMENT;
  vcpus_[id]->interruptNotify = notify;
  vcpus_[id]->interruptNotifyContext = notify ? context : nullptr;
  return HV_SUCCESS;
}

void Vm::watchParallel(std::unique_lock<std::mutex>& lock) {
  watchWake_.store(0);
  const uint64_t now = base::hostTicks();
  uint64_t wake = UINT64_MAX;
  for (int i = 0; i < kMaxVcpus; ++i) {
    uint64_t deadline = deadlines_[i].load();
    if (deadline == UINT64_MAX || !vcpus_[i]) continue;
    if (deadline > now) {
      wake = std::min(wake, deadline);
      continue;
    }
    // Once per deadline; a vCPU that set a new one meanwhile keeps it.
    if (deadlines_[i].compare_exchange_strong(deadline, UINT64_MAX) && inGuest_[i].load()) {
      vcpus_[i]->refreshRequested.store(true);
      vcpus_[i]->requestStop();
    }
  }
  watchWake_.store(wake);
  if (wake == UINT64_MAX) {
    watchCv_.wait(lock);
    return;
  }
  watchCv_.wait_until(
      lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(wake)));
}

void Vm::watch() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (parallel_) {
      watchParallel(lock);
      continue;
    }
    // Read once: release() clears it without the lock. A vCPU is destroyed only under the
    // lock, so v stays valid while it is held.
    Vcpu* v = executing_.load();
    if (!v) {
      watchCv_.wait(lock);
      continue;
    }
    const uint64_t now = base::hostTicks();
    if (now >= deadline_) {
      v->refreshRequested.store(true);
      v->requestStop();
      deadline_ = UINT64_MAX;
    }
    if (!queue_.empty() && now - sliceStart_ >= kSliceNanos) {
      v->requestStop();
      sliceStart_ = now;  // asked once per slice
    }
    uint64_t wake = deadline_;
    if (!queue_.empty()) wake = std::min(wake, sliceStart_ + kSliceNanos);
    if (wake == UINT64_MAX) {
      watchCv_.wait(lock);
      continue;
    }
    watchCv_.wait_until(lock, std::chrono::steady_clock::time_point(
                                  std::chrono::nanoseconds(wake)));
  }
}

}  // namespace hypervisor

hv_return_t hv_vcpu_set_interrupt_notify(hv_vcpu_t vcpu, void (*notify)(void* context),
                                         void* context) {
  HV_INJECT("hv_vcpu_set_interrupt_notify");
  auto vm = hypervisor::currentVm();
  if (!vm) return HV_DENIED;
  return vm->setInterruptNotify(vcpu, notify, context);
}
