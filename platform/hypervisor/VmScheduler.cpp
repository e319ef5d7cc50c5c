// Scheduling of vCPUs: one engine executes at a time, for slices of kSliceNanos while another
// waits; a watchdog thread ends slices and wakes vCPUs at their timer deadlines by asking the
// executing engine to stop at its next block.
#include <algorithm>
#include <chrono>

#include "platform/hypervisor/Vm.h"

namespace hypervisor {

bool Vm::acquire(Vcpu& v) {
  std::unique_lock lock(mutex_);
  queue_.push_back(&v);
  if (executing_) watchCv_.notify_all();  // a waiter now limits the executing vCPU's slice
  scheduleCv_.wait(lock, [&] {
    return v.cancelRequested.load() || (executing_ == nullptr && queue_.front() == &v);
  });
  if (v.cancelRequested.load()) {
    std::erase(queue_, &v);
    scheduleCv_.notify_all();
    return false;
  }
  queue_.pop_front();
  executing_ = &v;
  if (lastExecuted_ != &v) v.othersRan = true;
  lastExecuted_ = &v;
  sliceStart_ = base::hostTicks();
  deadline_ = UINT64_MAX;
  if (!queue_.empty()) watchCv_.notify_all();  // the watchdog ends the slice for the waiter
  return true;
}

void Vm::release(Vcpu&) {
  std::lock_guard lock(mutex_);
  executing_ = nullptr;
  deadline_ = UINT64_MAX;
  scheduleCv_.notify_all();
}

void Vm::setDeadline(Vcpu& v, uint64_t deadline) {
  std::lock_guard lock(mutex_);
  if (executing_ != &v || deadline_ == deadline) return;
  deadline_ = deadline;
  if (deadline != UINT64_MAX) watchCv_.notify_all();
}

void Vm::requestExit(Vcpu& v) {
  v.cancelRequested.store(true);
  v.stopWanted.store(true);
  std::lock_guard lock(mutex_);
  scheduleCv_.notify_all();
}

void Vm::refresh(CpuMask changed) {
  if (!changed) return;
  std::lock_guard lock(mutex_);
  for (int i = 0; i < kMaxVcpus; ++i) {
    if (!(changed >> i & 1) || !vcpus_[i]) continue;
    vcpus_[i]->refreshRequested.store(true);
    vcpus_[i]->stopWanted.store(true);
  }
}

void Vm::watch() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!executing_) {
      watchCv_.wait(lock);
      continue;
    }
    Vcpu* v = executing_;
    const uint64_t now = base::hostTicks();
    if (now >= deadline_) {
      v->refreshRequested.store(true);
      v->stopWanted.store(true);
      deadline_ = UINT64_MAX;
    }
    if (!queue_.empty() && now - sliceStart_ >= kSliceNanos) {
      v->stopWanted.store(true);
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
