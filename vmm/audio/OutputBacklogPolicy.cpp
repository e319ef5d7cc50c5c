/*
 * Decides for each chunk how many silent frames to drop and how full the ring may get, counting
 * accepted frames instead of reading a clock.
 */
#include "vmm/audio/OutputBacklogPolicy.h"

#include <algorithm>

namespace davoz {

OutputBacklogPolicy::Plan OutputBacklogPolicy::plan(bool consumerReady, int64_t backlog,
                                                    int64_t frames, int64_t peak,
                                                    int64_t maxBacklog) {
  Plan p;
  if (peak <= kSilencePeak && backlog + frames > kSilentBacklog) {
    // Capped at the chunk itself, because frames already queued cannot be taken back.
    p.drop = std::min(backlog + frames - kSilentBacklog, frames);
  }
  const int64_t allowance = std::max(maxBacklog, kStartAllowance);
  if (consumerReady) {
    framesSinceReady = framesSinceReady.value_or(0) + frames;
    // The count includes this chunk, and a total of exactly kStartAllowance still gets the
    // allowance.
    p.limit = *framesSinceReady > kStartAllowance ? maxBacklog : allowance;
  } else {
    framesSinceReady.reset();
    p.limit = allowance;
  }
  return p;
}

}  // namespace davoz
