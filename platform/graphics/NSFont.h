#pragma once
// The system font (DejaVu Sans here) at a size and weight, and text measuring through pango.
#include <string>

#include "platform/geometry/CGGeometry.h"

namespace graphics {

struct NSFont {
  enum class Weight { light, regular, medium, semibold, bold };

  CGFloat pointSize = 13;
  Weight weight = Weight::regular;
  // Digits of equal width, for counters that change while shown. DejaVu Sans's digits already
  // share one advance, so this only keeps the caller's intent.
  bool monospacedDigits = false;

  static NSFont systemFont(CGFloat size, Weight weight = Weight::regular) { return {size, weight, false}; }
  static NSFont monospacedDigitSystemFont(CGFloat size, Weight weight = Weight::regular) {
    return {size, weight, true};
  }
  static constexpr const char* kFamily = "DejaVu Sans";

  bool operator==(const NSFont&) const = default;
};

// The size of one line of `text` (or of several, split at line feeds) set in `font`, in points:
// the logical advance width and the line height(s).
CGSize textSize(const std::string& text, const NSFont& font);

}  // namespace graphics
