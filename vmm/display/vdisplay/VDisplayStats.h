#pragma once
// Optional measurements of the paravirtual display path, switched on by the device's
// VDisplayStatsSettings (HV_VDISPLAY_STATS=1): presents, dirty pixels, host time per present, the guest's time from
// presentBegin to the doorbell and the latency from a host input event to the next present, as
// one summary line per window (and with HV_VDISPLAY_FRAMES=1 one line per frame).
//
// record runs on the vCPU thread that rang the doorbell, presentBegin on a vCPU thread, noteInput
// on the input threads; each takes only its own lock and lines are written after it is released.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Log.h"
#include "vmm/display/vdisplay/VDisplayPCI.h"
#include "vmm/display/vdisplay/VDisplayStatsSettings.h"

namespace davoz {

class VDisplayStats {
 public:
  static bool parseEnabled(const char* value);  // exactly "1"
  // The window length for a HV_VDISPLAY_STATS_SEC value (1 s when absent or not a number).
  static double parseInterval(const char* value);

  VDisplayStats(double interval, std::shared_ptr<base::Logger> log, bool perFrame = false);

  // Host input sent to the guest (uptime ns, now when absent); a pending stamp younger than 1 s
  // is kept, so a burst is measured from its first event. Any thread.
  void noteInput(std::optional<uint64_t> at = std::nullopt);
  // Takes and clears the pending input time (0 = none).
  uint64_t takePendingInput();

  void presentBegin(uint64_t now);
  void record(const std::vector<VDisplayPCI::Rect>& rects, const VDisplayPCI::Mode& mode, bool full,
              uint64_t start, uint64_t end, uint64_t input);

 private:
  std::mutex lock_;
  std::mutex inputLock_;
  uint64_t pendingInput_ = 0;
  const uint64_t interval_;
  const bool perFrame_;
  uint64_t windowStart_ = 0;
  int64_t frames_ = 0, rects_ = 0, fulls_ = 0, pixels_ = 0, screenPixels_ = 0;
  uint64_t hostNs_ = 0, hostMaxNs_ = 0, lastFrame_ = 0, gapMaxNs_ = 0, beginAt_ = 0;
  uint64_t bltNs_ = 0, bltMaxNs_ = 0, latNs_ = 0, latMaxNs_ = 0;
  int64_t blts_ = 0, lats_ = 0;
  const std::shared_ptr<base::Logger> log_;
};

// The presenter's drawing time on its own queue: one line per 120 drained presents with the mean
// and the longest copy. Any thread; the line is written after the lock is released.
class VDisplayCopyStats {
 public:
  static constexpr int64_t linesEvery = 120;
  explicit VDisplayCopyStats(std::shared_ptr<base::Logger> log) : log_(std::move(log)) {}
  void add(uint64_t copyNs);

 private:
  std::mutex lock_;
  int64_t copies_ = 0;
  uint64_t copyNs_ = 0, copyMaxNs_ = 0;
  const std::shared_ptr<base::Logger> log_;
};

}  // namespace davoz
