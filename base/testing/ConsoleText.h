#pragma once
// Finding what a guest printed in a runner's output. The runner writes the serial console a byte
// at a time on one stream and its own lines, whole, on another; the pipe or log file that takes
// both may put one of the runner's lines between any two of the guest's bytes
// ("tty1>[ajan] ...\n "). The runner's lines at such moments are its bracketed ones.
#include <cstddef>
#include <string>

namespace base::testing {

struct ConsoleMatch {
  size_t start = std::string::npos;
  size_t end = std::string::npos;  // just past the text's last byte
  bool found() const { return start != std::string::npos; }
};

// Where `text` first appears in `output` from `from` on, with any number of whole "[...]\n"
// lines allowed between its bytes.
inline ConsoleMatch findConsoleText(const std::string& output, const std::string& text, size_t from = 0) {
  if (text.empty()) return {from, from};
  for (size_t start = output.find(text[0], from); start != std::string::npos;
       start = output.find(text[0], start + 1)) {
    size_t at = start + 1, matched = 1;
    while (matched < text.size() && at < output.size()) {
      if (output[at] == text[matched]) {
        ++at;
        ++matched;
      } else if (output[at] == '[') {
        const size_t newline = output.find('\n', at);
        if (newline == std::string::npos) break;
        at = newline + 1;
      } else {
        break;
      }
    }
    if (matched == text.size()) return {start, at};
  }
  return {};
}

}  // namespace base::testing
