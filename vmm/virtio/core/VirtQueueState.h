#pragma once
// One split-ring queue as the driver programmed it through a transport. The transport writes the
// size and ring addresses; the device walks the rings with VirtQueue and keeps the indices.
#include <cstdint>
#include <optional>

namespace davoz {

class StateReader;
struct StateWriter;

struct VirtQueueState {
  uint32_t num = 0;
  bool ready = false;
  uint64_t desc = 0;
  uint64_t avail = 0;
  uint64_t used = 0;
  uint16_t lastAvail = 0;  // next available-ring index the device takes
  // The device's own used index. The guest can write the ring's copy, so it is read from the
  // ring only when unknown: after a restore, where the saved RAM holds the device's last value.
  std::optional<uint16_t> usedIdx;
  // Set when the driver enables the queue.
  void start() {
    lastAvail = 0;
    usedIdx = 0;
  }
  // What the driver programmed and the device consumed; the used index is derived state.
  bool operator==(const VirtQueueState& o) const {
    return num == o.num && ready == o.ready && desc == o.desc && avail == o.avail &&
           used == o.used && lastAvail == o.lastAvail;
  }
  // The saved record both transports write per queue (35 bytes; the used index is not saved).
  void write(StateWriter& w) const;
  static VirtQueueState read(StateReader& r);
};

}  // namespace davoz
