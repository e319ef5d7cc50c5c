// Bytes as a controlling process might write them into the pipe: cut into lines and dispatched
// against a recording input with no sleeps. Commands that would leave the listener (main queue,
// suspend, screenshots, guest execution) are dropped before dispatch; their argument checks are
// the same code as the listener's and are reached through the validators.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pivla/control/ControlFIFO.h"
#include "pivla/control/ControlLine.h"

namespace {

class NullInput final : public pivla::ControlInput {
 public:
  void key(uint16_t, bool) override {}
  void pointer(int, int, uint8_t) override {}
  void wheel(int) override {}
  void sleepMs(int64_t) override {}
  std::pair<int, int> mapPointer(int x, int y) override { return {x, y}; }
};

bool staysOnListener(const std::string& word) {
  for (const char* w : {"key", "tap", "sleep", "mouse", "rawmouse", "wheel", "click", "rawclick"}) {
    if (word == w) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static pivla::ControlFIFO fifo(std::make_shared<NullInput>(), pivla::ControlTargets{});
  pivla::ControlLine::LineBuffer buffer(256);
  // Two pieces, so a line split across reads is exercised.
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const size_t cut = size ? data[0] % (size + 1) : 0;
  for (std::string_view piece : {all.substr(0, cut), all.substr(cut)}) {
    for (const std::string& line : buffer.append(piece).lines) {
      const auto tokens = pivla::ControlLine::tokens(line);
      (void)pivla::ControlLine::argumentText(line);
      if (tokens.empty()) continue;
      if (tokens[0] == "coh") {
        (void)pivla::validCoherenceCommand(std::vector<std::string>(tokens.begin() + 1, tokens.end()));
      } else if (staysOnListener(tokens[0])) {
        fifo.dispatch(line);
      }
      for (size_t i = 0; i < tokens.size(); ++i) {
        (void)pivla::ControlLine::doubleArgument(i, tokens);
        (void)pivla::ControlLine::intArgument(i, INT64_MIN, INT64_MAX, tokens);
      }
    }
  }
  return 0;
}
