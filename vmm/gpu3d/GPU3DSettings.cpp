/*
 * Turns settings text into numbers and reports bad input as a value rather than an exception:
 * nothing for an integer, 0 for an interval.
 */
#include "vmm/gpu3d/GPU3DSettings.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <locale>
#include <sstream>
#include <string_view>

#include "vmm/gpu3d/GPU3DRendererFactory.h"

namespace davoz {

std::optional<uint64_t> GPU3DSettings::parseUnsigned(const std::string& raw) {
  size_t begin = 0, end = raw.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(raw[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(raw[end - 1]))) --end;
  std::string_view text(raw.data() + begin, end - begin);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying: with 1844674407370955161 so far, a digit 5 gives
    // exactly the 64-bit maximum and passes, while a 6 is refused.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // "-0" gives 0, but "-5" gives nothing.
  if (negative && value != 0) return std::nullopt;
  return value;
}

double GPU3DSettings::parseInterval(const std::string& text) {
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  double seconds = 0;
  in >> seconds;
  if (in.fail()) return 0;
  in >> std::ws;
  // Text left after the number voids it: "2.5 " gives 2.5, "2.5s" gives 0.
  if (!in.eof()) return 0;
  return seconds > 0 ? seconds : 0;
}

}  // namespace davoz
