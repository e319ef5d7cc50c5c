/*
 * Converts display modes to and from their setting texts and parses a screen size, falling back to
 * a default instead of failing.
 */
#include "vmm/assembly/UEFIDisplayMode.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

namespace davoz::UEFIDisplayModes {

std::optional<UEFIDisplayMode> fromRawValue(std::string_view raw) {
  for (auto mode : {UEFIDisplayMode::ramfb, UEFIDisplayMode::virtio, UEFIDisplayMode::both,
                    UEFIDisplayMode::vdisplay}) {
    // Comparing against rawValue keeps one spelling table for both directions; a new mode must
    // also join the list above.
    if (raw == rawValue(mode)) return mode;
  }
  return std::nullopt;
}

const char* rawValue(UEFIDisplayMode mode) {
  switch (mode) {
    case UEFIDisplayMode::ramfb: return "ramfb";
    case UEFIDisplayMode::virtio: return "virtio";
    case UEFIDisplayMode::both: return "both";
    case UEFIDisplayMode::vdisplay: return "vdisplay";
  }
  return "ramfb";
}

Size parseSize(const std::string& raw) {
  std::string text = raw;
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::vector<std::string> pieces;
  size_t from = 0;
  while (from <= text.size()) {
    size_t x = std::min(text.find('x', from), text.size());
    // Empty pieces are dropped: "1024x768" and "x1024x768" both give two, "1024x" gives one and
    // yields the default.
    if (x > from) pieces.push_back(text.substr(from, x - from));
    from = x + 1;
  }
  if (pieces.size() != 2) return {};
  int v[2];
  for (int i = 0; i < 2; ++i) {
    const std::string& s = pieces[i];
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v[i]);
    // The whole piece must be a number, so "768p" is refused.
    if (ec != std::errc() || end != s.data() + s.size() || v[i] < 1 || v[i] > 16384) return {};
  }
  return {v[0], v[1]};
}

}  // namespace davoz::UEFIDisplayModes
