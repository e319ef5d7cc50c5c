/*
 * Answers separate questions for the runner from plain values. Only ToolsStatePoll carries state
 * from call to call, its count of empty answers in a row; the other functions depend on their
 * arguments alone.
 */
#include "vmm/runner/decisions/RunnerDecisions.h"

#include <limits>

namespace davoz {

bool DockIconRefresh::needed(std::optional<int> shownID, const void* shownIcon, int id,
                             const void* icon) {
  if (!shownID || !shownIcon) return true;
  return *shownID != id || shownIcon != icon;
}

int64_t HostMemoryEstimate::availableMB(uint64_t free, uint64_t inactive, uint64_t pageSize) {
  uint64_t pages = 0, bytes = 0;
  if (__builtin_add_overflow(free, inactive, &pages) ||
      __builtin_mul_overflow(pages, pageSize, &bytes))
    return std::numeric_limits<int64_t>::max();
  // The quotient is below 2^44, so the cast to a signed type cannot turn it negative.
  return static_cast<int64_t>(bytes / 1048576);
}

int64_t GuestExecAdmission::clampedTimeoutMs(std::optional<int64_t> timeoutMs) {
  if (!timeoutMs) return defaultTimeoutMs;
  // A negative time-out does not mean the default: -5 gives 0, an absent one 60000.
  if (*timeoutMs < 0) return 0;
  return *timeoutMs > maxTimeoutMs ? maxTimeoutMs : *timeoutMs;
}

std::optional<std::string> GuestExecAdmission::rejection(int64_t id,
                                                         const std::set<int64_t>& pending) {
  if (pending.count(id)) return "bad-request: duplicate id";
  return std::nullopt;
}

ToolsStatePoll::Step ToolsStatePoll::next(const ToolsProbe::Phase& phase) {
  using Kind = ToolsProbe::Phase::Kind;
  if (phase.kind == Kind::none) {
    // The first 23 empty answers keep polling; the 24th asks for a recheck and starts the count
    // again.
    if (++missing_ < maxMissing) return Step::keep;
    missing_ = 0;
    return Step::recheck;
  }
  missing_ = 0;
  switch (phase.kind) {
    case Kind::installing:
      return Step::keep;
    case Kind::reboot:
      return Step::reboot;
    default:
      return Step::recheck;  // done, or an error of any text
  }
}

}  // namespace davoz
