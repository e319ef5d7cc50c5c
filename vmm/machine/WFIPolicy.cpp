#include "vmm/machine/WFIPolicy.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/Clock.h"
#include "platform/hypervisor/InterruptNotify.h"

namespace davoz {
namespace {

// An unsigned decimal with an optional leading "+"; saturates instead of wrapping.
std::optional<uint64_t> parseUnsigned(const char* text) {
  if (!text) return std::nullopt;
  if (*text == '+') ++text;
  if (!*text) return std::nullopt;
  uint64_t v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(*p - '0');
    v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
  }
  return v;
}

}  // namespace

uint64_t WFIPolicy::spinNanosFromText(const char* text) {
  auto v = parseUnsigned(text);
  return v ? std::min<uint64_t>(*v, 1000) * 1000 : 0;
}

uint64_t WFIPolicy::pollSliceNanosFromText(const char* text) {
  auto v = parseUnsigned(text);
  return v ? clampPollMicros(*v) * 1000 : 1'000'000;
}

uint64_t WFIPolicy::clampPollMicros(uint64_t micros) { return std::clamp<uint64_t>(micros, 50, 100'000); }

std::optional<uint64_t> WFIPolicy::timerDeadline(uint64_t ctl, uint64_t cval) {
  if ((ctl & 3) == 1) return cval;
  return std::nullopt;
}

std::optional<uint64_t> WFIPolicy::sleepNanos(std::optional<uint64_t> deadline, uint64_t now,
                                              uint64_t (*ticksToNanos)(uint64_t)) {
  if (!deadline) return std::nullopt;
  if (now >= *deadline) return 0;
  const uint64_t ticks = *deadline - now;
  // Converted only when short enough not to overflow on the way.
  if (ticks > longestTimedSleepNanos || ticksToNanos(ticks) > longestTimedSleepNanos) {
    return std::nullopt;
  }
  return ticksToNanos(ticks);
}

std::optional<uint64_t> WFIPolicy::earlier(std::optional<uint64_t> a, std::optional<uint64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

uint32_t KickPolicy::next(uint32_t period, bool fast, uint32_t max) {
  uint32_t base = std::min(max, minMicros);
  if (fast) return base;
  uint64_t doubled = static_cast<uint64_t>(std::max(period, base)) * 2;
  return static_cast<uint32_t>(std::min<uint64_t>(doubled, max));
}

uint32_t KickPolicy::maxMicrosFromText(const char* text) {
  if (!text || !*text) return defaultMaxMicros;
  uint64_t ms = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return defaultMaxMicros;
    ms = std::min<uint64_t>(ms * 10 + static_cast<uint64_t>(*p - '0'), 1'000'000);
  }
  return static_cast<uint32_t>(std::clamp<uint64_t>(ms, 1, 1000) * 1000);
}

void WFIWaiter::wake() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!kicked_) kickedAt_ = base::hostTicks();
  kicked_ = true;
  cond_.notify_all();
}

void WFIWaiter::nudge() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (sleeping_ && !listening_) {
    nudged_ = true;
    cond_.notify_all();
  }
}

void WFIWaiter::signal() {
  std::lock_guard<std::mutex> lock(mutex_);
  signalled_ = true;
  if (sleeping_) {
    nudged_ = true;
    cond_.notify_all();
  }
}

bool WFIWaiter::listen(hv_vcpu_t vcpu) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = false;
  }
  // Each call: cheap next to a sleep, and a re-created platform vCPU starts unregistered.
  const bool registered =
      hv_vcpu_set_interrupt_notify(
          vcpu, [](void* self) { static_cast<WFIWaiter*>(self)->signal(); }, this) == HV_SUCCESS;
  std::lock_guard<std::mutex> lock(mutex_);
  listening_ = registered;
  return registered;
}

bool WFIWaiter::isKicked() {
  std::lock_guard<std::mutex> lock(mutex_);
  return kicked_;
}

uint64_t WFIWaiter::consumedKickAt() {
  std::lock_guard<std::mutex> lock(mutex_);
  return consumedKickAt_;
}

void WFIWaiter::shortWait() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
  std::unique_lock<std::mutex> lock(mutex_);
  if (kicked_) {
    consumeLocked();
    return;
  }
  sleeping_ = true;
  nudged_ = false;
  for (;;) {
    bool timedOut = cond_.wait_until(lock, deadline) == std::cv_status::timeout;
    if (kicked_) {
      consumeLocked();
      break;
    }
    if (nudged_) {
      nudged_ = false;  // re-check costs nothing here: keep waiting towards the same deadline
      continue;
    }
    if (timedOut) break;
  }
  sleeping_ = false;
  nudged_ = false;
}

WFIWaiter::End WFIWaiter::sleepUntil(TimePoint deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (kicked_) {
    consumeLocked();
    signalled_ = false;  // the caller reads the redistributor after this
    return End::kicked;
  }
  if (signalled_) {
    signalled_ = false;
    return End::nudged;
  }
  sleeping_ = true;
  nudged_ = false;
  End end;
  for (;;) {
    bool timedOut = false;
    if (deadline == TimePoint::max()) {
      cond_.wait(lock);
    } else {
      timedOut = cond_.wait_until(lock, deadline) == std::cv_status::timeout;
    }
    if (kicked_) {
      consumeLocked();
      end = End::kicked;
      break;
    }
    if (nudged_) {
      end = End::nudged;
      break;
    }
    if (timedOut) {
      end = End::timeout;
      break;
    }
  }
  sleeping_ = false;
  nudged_ = false;
  signalled_ = false;
  return end;
}

}  // namespace davoz
