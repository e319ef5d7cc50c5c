#pragma once
// How much guest output the output ring may hold: silent chunks shrink the queue to 40 ms, and
// after the host consumer has pulled for 3 s the ring is held to the steady limit. A value owned
// by the controller's DMA worker; no allocation, locking or logging.
#include <cstdint>
#include <optional>

namespace davoz {

struct OutputBacklogPolicy {
  struct Plan {
    int64_t drop = 0;   // leading frames of this chunk to leave out
    int64_t limit = 0;  // most frames the output ring may hold after the write
    bool operator==(const Plan&) const = default;
  };

  static constexpr int64_t kSilencePeak = 32;           // -60.2 dBFS
  static constexpr int64_t kSilentBacklog = 1920;       // 40 ms at 48 kHz
  static constexpr int64_t kStartAllowance = 144000;    // 3 s at 48 kHz

  Plan plan(bool consumerReady, int64_t backlog, int64_t frames, int64_t peak,
            int64_t maxBacklog);

  // Guest frames accepted since the consumer was last seen ready; absent while it is not.
  std::optional<int64_t> framesSinceReady;
};

}  // namespace davoz
