#pragma once
// Small decisions of the runner kept apart from its controllers: redrawing the Dock tile, the
// host's available memory, guest program execution requests from the control FIFO, and the poll
// of the guest tools' installation state.
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "vmm/integration/ToolsProbe.h"

namespace davoz {

namespace DockIconRefresh {

// Whether the tile must be redrawn: nothing shown yet, another identity, or another image object
// (identity of the object, not equality of the pictures).
bool needed(std::optional<int> shownID, const void* shownIcon, int id, const void* icon);

}  // namespace DockIconRefresh

namespace HostMemoryEstimate {

// (free + inactive) pages in MiB, remainder dropped; the largest value when it does not fit.
int64_t availableMB(uint64_t free, uint64_t inactive, uint64_t pageSize);

}  // namespace HostMemoryEstimate

namespace GuestExecAdmission {

inline constexpr int64_t maxTimeoutMs = 604800000;  // seven days
inline constexpr int64_t defaultTimeoutMs = 60000;

// The request's time-out within 0...maxTimeoutMs; the default when it gives none.
int64_t clampedTimeoutMs(std::optional<int64_t> timeoutMs);
// "bad-request: duplicate id" when a request with this identifier is still running.
std::optional<std::string> rejection(int64_t id, const std::set<int64_t>& pending);

}  // namespace GuestExecAdmission

// Turns the answers of a repeated tools-state query into keep polling, restart needed, or probe
// again. One caller at a time.
class ToolsStatePoll {
 public:
  enum class Step { keep, reboot, recheck };
  static constexpr int maxMissing = 24;

  Step next(const ToolsProbe::Phase& phase);
  // Consecutive answers without a state.
  int missing() const { return missing_; }

 private:
  int missing_ = 0;
};

}  // namespace davoz
