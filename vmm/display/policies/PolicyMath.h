#pragma once
// Small numeric and text helpers shared by the display policies.
#include <cmath>
#include <optional>
#include <string>

namespace davoz::policy {

// A usable backing or guest scale: finite and above 0.
inline bool validScale(double v) { return std::isfinite(v) && v > 0; }

// max(v, 0), with a value that is not a number counting as 0.
inline double nonNegative(double v) { return v > 0 ? v : 0; }

// A setting's text with spaces and tabs removed from both ends, lower-cased (ASCII); nothing
// reads as the empty text.
inline std::string normalisedSetting(const std::optional<std::string>& text) {
  if (!text) return {};
  size_t first = text->find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  size_t last = text->find_last_not_of(" \t");
  std::string t = text->substr(first, last - first + 1);
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return t;
}

}  // namespace davoz::policy
