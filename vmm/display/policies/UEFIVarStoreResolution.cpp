/*
 * Reads a "WxH" text into two numbers, rejecting it whole if either part is malformed or out of
 * range.
 */
#include "vmm/display/policies/UEFIVarStoreResolution.h"

#include <cctype>
#include <charconv>
#include <string_view>
#include <vector>

namespace davoz::UEFIVarStore {

std::optional<Resolution> parseResolution(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t;
  for (char c : *text) t.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  size_t first = t.find_first_not_of(" \t\n\r\v\f");
  if (first == std::string::npos) return std::nullopt;
  size_t last = t.find_last_not_of(" \t\n\r\v\f");
  // The pieces below are views into `t`, which must stay unchanged while they are used.
  std::string_view s = std::string_view(t).substr(first, last - first + 1);

  std::vector<std::string_view> pieces;
  size_t from = 0;
  while (from <= s.size()) {
    size_t x = std::min(s.find('x', from), s.size());
    // Empty pieces are dropped, so "1920xx1080" still gives two. Inner spaces stay, and "1920 x
    // 1080" fails at the number check.
    if (x > from) pieces.push_back(s.substr(from, x - from));
    from = x + 1;
  }
  if (pieces.size() != 2) return std::nullopt;
  uint32_t v[2];
  for (int i = 0; i < 2; ++i) {
    std::string_view p = pieces[i];
    if (!p.empty() && p.front() == '+') p.remove_prefix(1);
    // from_chars would take a sign; only digits may follow the optional "+".
    if (p.empty() || !std::isdigit(static_cast<unsigned char>(p.front()))) return std::nullopt;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v[i]);
    // Requiring the end of the piece rejects trailing characters; a number too large for 32 bits
    // arrives here as an error code.
    if (ec != std::errc() || end != p.data() + p.size()) return std::nullopt;
  }
  if (v[0] < 640 || v[0] > 8192 || v[1] < 480 || v[1] > 8192) return std::nullopt;
  return Resolution{v[0], v[1]};
}

}  // namespace davoz::UEFIVarStore
