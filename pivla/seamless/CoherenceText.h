#pragma once
// What the seamless controller's files share for their log lines: the line itself and the text of
// rectangles (switches: RunnerLog.h); and the guest rectangle as the virtual display's own rectangle.
#include <iostream>
#include <string>

#include "pivla/RunnerLog.h"
#include "vmm/agent/GuestWindowModel.h"
#include "vmm/display/vdisplay/VDisplayPCI.h"

namespace pivla {

inline void say(const std::string& line) { std::cerr << line << "\n"; }

inline std::string rectText(const davoz::CoherencePixelRect& r) {
  return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" + std::to_string(r.height);
}

inline davoz::VDisplayPCI::Rect vrect(const davoz::CoherencePixelRect& r) {
  return {int(r.x), int(r.y), int(r.width), int(r.height)};
}

}  // namespace pivla
