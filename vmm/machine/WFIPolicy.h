#pragma once
// How a vCPU waits in WFI, how it is woken, and how often the kicker forces running vCPUs out.
// The platform does not tell the host when an SGI, PPI or the virtual timer becomes pending for
// a vCPU that is not running, so the waiting vCPU decides on its own thread whether to return
// at once, spin briefly, or sleep until its timer's deadline, re-checking its redistributor in
// bounded slices. Where the platform does offer a notification of interrupt changes (the
// emulated one does), the waiter takes it as a nudge and the sleep needs no slices: it lasts
// until the timer's deadline, a wake or a notification, however long that is.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/hypervisor/Hypervisor.h"

namespace davoz {

struct WFIPolicy {
  // Sleeps longer than this wait without a deadline (a compare value years ahead).
  static constexpr uint64_t longestTimedSleepNanos = uint64_t{3600} * 1'000'000'000;
  static constexpr int maxImmediateReturns = 8;

  static uint64_t clampPollMicros(uint64_t micros);

  // Environment texts to values (nullptr = absent); each machine's WFITuning starts from them.
  static uint64_t spinNanosFromText(const char* text);
  static uint64_t pollSliceNanosFromText(const char* text);

  // The compare value when the timer is enabled and not masked.
  static std::optional<uint64_t> timerDeadline(uint64_t ctl, uint64_t cval);
  // How long until `deadline` (counter ticks) from `now`: 0 once it passed, nothing without a
  // deadline or beyond longestTimedSleepNanos (the sleep then lasts until a wake).
  static std::optional<uint64_t> sleepNanos(std::optional<uint64_t> deadline, uint64_t now,
                                            uint64_t (*ticksToNanos)(uint64_t));
  // The shorter of two sleeps (nothing = unbounded).
  static std::optional<uint64_t> earlier(std::optional<uint64_t> a, std::optional<uint64_t> b);
  static bool hasPendingPrivate(uint64_t ispendr0, uint64_t isenabler0) {
    return (ispendr0 & isenabler0) != 0;
  }
};

struct KickPolicy {
  static constexpr uint32_t minMicros = 10'000;
  static constexpr uint32_t defaultMaxMicros = 100'000;
  // The kicker's next sleep: the shortest period while something needs prompt forced exits,
  // otherwise doubling up to max.
  static uint32_t next(uint32_t period, bool fast, uint32_t max);
  // "HV_KICK_MS" (nullptr = absent) to the kicker's longest period: milliseconds clamped to
  // 1...1000, in microseconds; 100 ms when absent, empty or not an unsigned decimal.
  static uint32_t maxMicrosFromText(const char* text);
};

// Where one vCPU sleeps in WFI. Wakers (interrupts, MSIs, pause, stop, tear-down) post a token
// that survives until a WFI consumes it; sibling vCPUs nudge it to re-check its redistributor,
// unless it listens to the platform's notification, which already tells it of every change.
// How many WFI sleeps a vCPU took and how they ended.
struct WFICounts {
  int64_t sleeps = 0, wakes = 0, nudges = 0, polls = 0;
  bool operator==(const WFICounts&) const = default;
};

class WFIWaiter {
 public:
  enum class End { kicked, nudged, timeout };
  using TimePoint = std::chrono::steady_clock::time_point;

  void wake();
  void nudge();
  // The platform's interrupt-change notification for this vCPU: a nudge that also reaches a
  // waiter that is not yet asleep, so a change between the redistributor read and the sleep is
  // not lost.
  void signal();
  // On the vCPU's own thread, before reading its redistributor: registers signal() with the
  // platform for `vcpu` (again after the platform vCPU was re-created) and forgets signals
  // given before now. False when the platform has no such notification.
  bool listen(hv_vcpu_t vcpu);
  // A pending token, without consuming it.
  bool isKicked();
  // Waits up to 200 µs for a token (nudges restart the wait towards the same deadline).
  void shortWait();
  // One sleep slice: consumes a pending token at once, else waits until the deadline
  // (TimePoint::max(): no deadline). A signal given since listen() or the last slice ends it as
  // a nudge.
  End sleepUntil(TimePoint deadline);
  // Host tick of the wake request consumed last (statistics).
  uint64_t consumedKickAt();

 private:
  void consumeLocked() {
    kicked_ = false;
    consumedKickAt_ = kickedAt_;
  }
  std::mutex mutex_;
  std::condition_variable cond_;
  bool kicked_ = false;
  bool nudged_ = false;
  bool sleeping_ = false;
  bool signalled_ = false;
  bool listening_ = false;  // the last listen() registered with the platform
  uint64_t consumedKickAt_ = 0;
  uint64_t kickedAt_ = 0;
};

}  // namespace davoz
