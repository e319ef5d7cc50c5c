#pragma once
// What seamless mode reads of the runner and the desktop around it: the guest's pause, the
// desktop's wish for less motion, the host's free memory and whether guest notifications are
// mirrored as host notifications. The runner's seamless links play it.
//
// Main thread.
#include <cstdint>
#include <optional>

namespace pivla {

class CoherenceHost {
 public:
  virtual ~CoherenceHost() = default;
  virtual bool paused() const = 0;
  virtual bool reduceMotion() const = 0;
  // The host's available memory in MiB; none: unknown.
  virtual std::optional<int64_t> availableMemoryMiB() const = 0;
  virtual bool notificationsToMac() const = 0;
};

}  // namespace pivla
