#pragma once
// What the seamless controller's files share for their log lines (which go through base/Log.h):
// the text of rectangles (switches: RunnerLog.h); and the guest rectangle as the virtual display's
// own rectangle.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pivla/log/RunnerLog.h"
#include "platform/geometry/CGGeometry.h"
#include "vmm/agent/GuestWindowModel.h"
#include "vmm/display/vdisplay/VDisplayPCI.h"

namespace pivla {

inline std::string rectText(const davoz::CoherencePixelRect& r) {
  return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" + std::to_string(r.height);
}

inline std::string rectText(int64_t x, int64_t y, int64_t w, int64_t h) {
  return std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(w) + "x" + std::to_string(h);
}
// A host rectangle by its truncated corner and size.
inline std::string macRectText(const CGRect& r) {
  return rectText(int64_t(r.minX()), int64_t(r.minY()), int64_t(r.width()), int64_t(r.height()));
}
inline std::string idsText(const std::vector<int64_t>& ids) {
  std::string s = "[";
  for (size_t i = 0; i < ids.size(); ++i) s += (i ? ", " : "") + std::to_string(ids[i]);
  return s + "]";
}
// Text from the guest in a log line: control characters are written as \xNN, so the guest
// cannot break the line or forge the next one.
inline std::string guestLogText(const std::string& text) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += char(c);
    }
  }
  return out;
}
inline std::string optText(std::optional<int64_t> v) { return v ? std::to_string(*v) : "nil"; }
inline std::string rectsText(const std::optional<std::vector<davoz::CoherencePixelRect>>& rects) {
  if (!rects) return "nil";
  std::string s;
  for (size_t i = 0; i < rects->size(); ++i) s += (i ? "; " : "") + rectText((*rects)[i]);
  return s;
}

// As rectsText, for the log lines: "yok" when the guest sent no list.
inline std::string rectListText(const std::optional<std::vector<davoz::CoherencePixelRect>>& rects) {
  return rects ? rectsText(rects) : "yok";
}

inline davoz::VDisplayPCI::Rect vrect(const davoz::CoherencePixelRect& r) {
  return {int(r.x), int(r.y), int(r.width), int(r.height)};
}

}  // namespace pivla
