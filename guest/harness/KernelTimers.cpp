/*
 * Runs timers and DPCs with one worker thread. An armed timer sits in both armed_ and due_; when
 * it falls due it leaves both and its DPC joins queue_, moved there by loop on the host clock or
 * by advanceTimers on the manual one. In both modes loop runs the DPCs, one at a time and with
 * lock_ released, then signals idle_ for flush and advance.
 */
#include "guest/harness/KernelTimers.h"

#include <chrono>
#include <exception>

#include "guest/harness/Kernel.h"

namespace guestharness {

namespace {

uint64_t hostNow() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch()).count() / 100);
}

// The DPC's first opaque word says whether it waits in the queue.
ULONG_PTR& queued(KDPC* d) { return d->Opaque[0]; }

}  // namespace

KernelTimers::KernelTimers() { thread_ = std::thread([this] { loop(); }); }

KernelTimers::~KernelTimers() {
  {
    std::lock_guard guard(lock_);
    // The loop finishes the DPC in hand and leaves the rest of the queue unrun.
    stopping_ = true;
    wake_.notify_all();
  }
  thread_.join();
}

void KernelTimers::useManualClock(uint64_t start) {
  std::lock_guard guard(lock_);
  manualNow_ = start;
  wake_.notify_all();
}

bool KernelTimers::manual() const {
  std::lock_guard guard(lock_);
  return manualNow_.has_value();
}

uint64_t KernelTimers::now() const {
  std::lock_guard guard(lock_);
  return manualNow_ ? *manualNow_ : hostNow();
}

void KernelTimers::waitIdle(std::unique_lock<std::mutex>& guard) {
  idle_.wait(guard, [&] { return stopping_ || (queue_.empty() && !running_); });
}

void KernelTimers::advance(uint64_t delta, bool late) {
  advanceTimers(delta, late);
  // Called with lock_ free, so the callback can read now().
  if (onClockMoved) onClockMoved();
}

// With the clock at 100, delta 50 and timers at 110 and 140, the DPCs see 110 and 140, or 150
// twice when late. A DPC that sets a timer 20 ahead at 110 has it fire at 130 in the same call,
// since the loop reads due_ afresh each round.
void KernelTimers::advanceTimers(uint64_t delta, bool late) {
  std::unique_lock guard(lock_);
  if (!manualNow_) return;
  uint64_t target = *manualNow_ + delta;
  if (late) *manualNow_ = target;
  while (!due_.empty() && due_.begin()->first <= target) {
    auto it = due_.begin();
    // A timer already overdue must not turn the clock back.
    if (!late && it->first > *manualNow_) *manualNow_ = it->first;
    KTIMER* t = it->second;
    KDPC* d = armed_[t].second;
    armed_.erase(t);
    due_.erase(it);
    if (d && !queued(d)) {
      queued(d) = 1;
      queue_.push_back(d);
    }
    wake_.notify_all();
    waitIdle(guard);
  }
  *manualNow_ = target;
}

void KernelTimers::initDpc(KDPC* dpc, PKDEFERRED_ROUTINE routine, PVOID context) {
  RtlZeroMemory(dpc, sizeof *dpc);
  dpc->DeferredRoutine = routine;
  dpc->DeferredContext = context;
}

bool KernelTimers::queueDpc(KDPC* dpc) {
  std::lock_guard guard(lock_);
  // A DPC is in the queue at most once; queueing it again before it starts does nothing.
  if (queued(dpc)) return false;
  queued(dpc) = 1;
  queue_.push_back(dpc);
  wake_.notify_all();
  return true;
}

bool KernelTimers::set(KTIMER* timer, int64_t due, KDPC* dpc) {
  std::lock_guard guard(lock_);
  uint64_t now = manualNow_ ? *manualNow_ : hostNow();
  uint64_t when = due < 0 ? now + static_cast<uint64_t>(-due) : static_cast<uint64_t>(due);
  // Must come before armed_ is overwritten: cancelLocked finds the old due_ entry by the time
  // stored there. A DPC already queued by the timer still runs.
  bool was = cancelLocked(timer);
  armed_[timer] = {when, dpc};
  due_.emplace(when, timer);
  wake_.notify_all();
  return was;
}

bool KernelTimers::cancel(KTIMER* timer) {
  std::lock_guard guard(lock_);
  return cancelLocked(timer);
}

bool KernelTimers::cancelLocked(KTIMER* timer) {
  auto it = armed_.find(timer);
  if (it == armed_.end()) return false;
  // Several timers may share a due time, so the one to erase is picked by its pointer.
  auto range = due_.equal_range(it->second.first);
  for (auto d = range.first; d != range.second; ++d)
    if (d->second == timer) {
      due_.erase(d);
      break;
    }
  armed_.erase(it);
  return true;
}

void KernelTimers::flush() {
  std::unique_lock guard(lock_);
  waitIdle(guard);
}

// In units of 100 ns: asking for 1000 gives 5000, asking for 20000 gives 20000. Only the holds are
// counted; the clock is unaffected.
ULONG KernelTimers::setResolution(ULONG desired, bool set) {
  std::lock_guard guard(lock_);
  if (set) {
    ++holds_;
    return desired < 5000 ? 5000 : desired;  // 0.5 ms is the finest the kernel grants
  }
  if (holds_ > 0) --holds_;
  return 156250;  // the default 15.625 ms tick
}

int KernelTimers::armedTimers() const {
  std::lock_guard guard(lock_);
  return static_cast<int>(armed_.size());
}

int KernelTimers::resolutionHolds() const {
  std::lock_guard guard(lock_);
  return holds_;
}

int KernelTimers::dpcsRun() const {
  std::lock_guard guard(lock_);
  return dpcsRun_;
}

void KernelTimers::loop() {
  std::unique_lock guard(lock_);
  while (!stopping_) {
    if (!manualNow_) {
      uint64_t now = hostNow();
      while (!due_.empty() && due_.begin()->first <= now) {
        KTIMER* t = due_.begin()->second;
        KDPC* d = armed_[t].second;
        armed_.erase(t);
        due_.erase(due_.begin());
        if (d && !queued(d)) {
          queued(d) = 1;
          queue_.push_back(d);
        }
      }
    }
    if (!queue_.empty()) {
      KDPC* d = queue_.front();
      queue_.pop_front();
      // Cleared before the routine runs, so the routine can queue its own DPC again. After the
      // call d is not touched.
      queued(d) = 0;
      running_ = true;
      // The routine may call set, cancel or queueDpc, which take lock_.
      guard.unlock();
      setCurrentIrql(DISPATCH_LEVEL);
      try {
        d->DeferredRoutine(d, d->DeferredContext, nullptr, nullptr);
      } catch (const std::exception&) {
        // A bug check inside the DPC was recorded by KeBugCheckEx; the test reads it.
      }
      setCurrentIrql(PASSIVE_LEVEL);
      guard.lock();
      running_ = false;
      ++dpcsRun_;
      idle_.notify_all();
      continue;
    }
    idle_.notify_all();
    if (!manualNow_ && !due_.empty()) {
      // The min keeps the unsigned difference from wrapping: due 500 at 520 gives 500 - 500 = 0.
      uint64_t wait = due_.begin()->first - std::min(due_.begin()->first, hostNow());
      wake_.wait_for(guard, std::chrono::nanoseconds(wait * 100));
    } else {
      wake_.wait(guard);
    }
  }
  // Releases callers of waitIdle, which also stops waiting once stopping_ is set.
  idle_.notify_all();
}

}  // namespace guestharness
