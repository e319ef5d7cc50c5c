#include "platform/ui/Formatter.h"

#include <cmath>
#include <algorithm>

namespace ui {

namespace {
bool isDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

bool NSNumberFormatter::isPartialStringValid(const std::string& text) const {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    if (negative && minimum && *minimum >= 0) return false;
    ++i;
  }
  bool separator = false;
  // The whole part typed so far, saturated: typing on can only make it larger.
  double whole = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (isDigit(c)) {
      if (!separator) whole = std::min(whole * 10 + (c - '0'), 1e300);
      continue;
    }
    if ((c == ',' || c == '.') && allowsFloats && !separator) {
      separator = true;
      continue;
    }
    return false;
  }
  if (!negative && maximum && *maximum >= 0 && whole > *maximum) return false;
  if (negative && minimum && *minimum <= 0 && -whole < *minimum) return false;
  return true;
}

std::optional<double> NSNumberFormatter::numberFromString(const std::string& text) const {
  if (!isPartialStringValid(text)) return std::nullopt;
  // Read by hand: the C library's reading follows the process locale's decimal separator.
  double value = 0, scale = 1;
  bool any = false, separator = false, negative = false;
  for (char c : text) {
    if (c == '-') negative = true;
    if (c == ',' || c == '.') separator = true;
    if (!isDigit(c)) continue;
    any = true;
    if (separator) {
      scale /= 10;
      value += (c - '0') * scale;
    } else {
      value = value * 10 + (c - '0');
    }
  }
  // A sign or a separator alone, or a separator with nothing after it, is no number yet.
  if (!any || text.back() == ',' || text.back() == '.' || !std::isfinite(value)) return std::nullopt;
  if (negative) value = -value;
  if (minimum && value < *minimum) return std::nullopt;
  if (maximum && value > *maximum) return std::nullopt;
  return value;
}

}  // namespace ui
