#pragma once
// Kernel timers and DPC objects: one-shot timers that queue their DPC when due, and one DPC
// thread that runs queued DPCs at DISPATCH_LEVEL in order. The clock is the host's monotonic
// clock, or a manual clock that only `advance` moves: then every timer due on the way fires in
// due order, and `advance` returns after the DPCs it queued (and any they queue) have run, so a
// test steps a periodic driver timer without sleeping.
//
// Threading: every member is safe from any thread; `advance` and `flush` must not be called
// from a DPC.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "guest/include/kwdm/KernelTypes.h"

namespace guestharness {

class KernelTimers {
 public:
  KernelTimers();
  ~KernelTimers();
  KernelTimers(const KernelTimers&) = delete;
  KernelTimers& operator=(const KernelTimers&) = delete;

  // Tests step this clock so a periodic driver timer runs without sleeping.
  // Switches to the manual clock starting at `start` (units of 100 ns).
  void useManualClock(uint64_t start);
  bool manual() const;
  uint64_t now() const;  // system time, units of 100 ns
  // Moves the manual clock. Normally each timer fires with the clock at its due time; with
  // `late` the clock jumps to the end first, so every timer due on the way runs late. Then
  // `onClockMoved` runs (the kernel's timed waits the clock passed end there).
  void advance(uint64_t delta, bool late = false);
  // Set once, before the clock first moves.
  std::function<void()> onClockMoved;

  void initDpc(KDPC* dpc, PKDEFERRED_ROUTINE routine, PVOID context);
  bool queueDpc(KDPC* dpc);
  // `due`: negative relative, positive absolute. True when the timer was already armed.
  bool set(KTIMER* timer, int64_t due, KDPC* dpc);
  bool cancel(KTIMER* timer);
  void flush();

  ULONG setResolution(ULONG desired, bool set);
  // Read by tests: what the drivers still hold.
  int armedTimers() const;
  int resolutionHolds() const;
  int dpcsRun() const;

 private:
  void loop();
  void advanceTimers(uint64_t delta, bool late);
  void waitIdle(std::unique_lock<std::mutex>& guard);
  bool cancelLocked(KTIMER* timer);

  mutable std::mutex lock_;
  std::condition_variable wake_, idle_;
  std::optional<uint64_t> manualNow_;
  std::multimap<uint64_t, KTIMER*> due_;
  std::map<KTIMER*, std::pair<uint64_t, KDPC*>> armed_;
  std::deque<KDPC*> queue_;
  bool running_ = false;
  bool stopping_ = false;
  int holds_ = 0;
  int dpcsRun_ = 0;
  std::thread thread_;
};

}  // namespace guestharness
