#pragma once
// The one decision a held mode change makes for a frame: hand it over, or keep the old picture.
// A blank frame is kept back until the deadline; at or after it the frame goes out as a timeout;
// any frame with content goes out at once. No state: the caller keeps the deadline.
#include <cstdint>

namespace davoz {

struct VDisplayModeHold {
  enum class Kind { deliver, hold };
  Kind kind = Kind::deliver;
  bool timedOut = false;  // deliver only: the deadline passed with nothing but blank frames

  static VDisplayModeHold deliver(bool timedOut) { return {Kind::deliver, timedOut}; }
  static VDisplayModeHold hold() { return {Kind::hold, false}; }

  // `now` and `deadline` in monotonic (uptime) nanoseconds.
  static VDisplayModeHold decide(bool blank, uint64_t now, uint64_t deadline);

  bool operator==(const VDisplayModeHold&) const = default;
};

}  // namespace davoz
