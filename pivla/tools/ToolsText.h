#pragma once
// Text helpers the guest-tools parts share.
#include <algorithm>
#include <cctype>
#include <string>

namespace pivla {

// `s` with ASCII letters in lower case (file names on the tools disc compare without case).
inline std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

}  // namespace pivla
