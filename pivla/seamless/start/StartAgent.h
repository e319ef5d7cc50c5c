#pragma once
// The guest agent as the seamless start waits for it: whether the run has an agent bridge at
// all (fixed when the start is made), whether the agent is ready and its protocol version. The
// runner's seamless start links play it over the run's bridge slot.
//
// Main thread.
#include <cstdint>
#include <optional>

namespace pivla::seamless {

class StartAgent {
 public:
  virtual ~StartAgent() = default;
  virtual bool bridge() const = 0;
  virtual bool ready() const = 0;
  virtual std::optional<int64_t> guestVersion() const = 0;
};

}  // namespace pivla::seamless
