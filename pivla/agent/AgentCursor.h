#pragma once
// Where the agent bridge sends the guest's pointer: the host cursor's mode and its updates. Held
// by the run's session in window mode; none means no host cursor follows the guest.
//
// Main queue.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pivla {

// What a "cursor" message asks of the host cursor, decoded.
struct AgentCursorUpdate {
  bool visible = true;
  std::optional<std::vector<uint8_t>> png;
  int64_t hotX = 0, hotY = 0;
  std::optional<std::string> kind;
  std::optional<std::vector<std::vector<uint8_t>>> frames;
  std::optional<int64_t> frameMs;
};

class AgentCursor {
 public:
  virtual ~AgentCursor() = default;
  // The guest agent took (or lost) the host-cursor mode.
  virtual void setHostCursorRequested(bool on) = 0;
  virtual void update(const AgentCursorUpdate& update) = 0;
};

}  // namespace pivla
