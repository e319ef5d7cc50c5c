// Bytes as a controlling process might write them into the pipe: cut into lines and dispatched
// against a recording input with no sleeps. Commands that would leave the listener for the main
// queue are dropped before dispatch unless their line cannot hold the absolute path they need;
// guest execution and suspend have no target here and are dispatched whole. Every line's log
// form must hold no control byte.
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

bool dispatchable(const std::string& word, const std::string& line) {
  for (const char* w : {"key", "tap", "sleep", "mouse", "rawmouse", "wheel", "click", "rawclick", "exec", "suspend"}) {
    if (word == w) return true;
  }
  // Without a "/" these are refused on the listener, before anything is queued.
  return (word == "screenshot" || word == "tools") && line.find('/') == std::string::npos;
}

// What may reach the log of a line: no C0 control, DEL or C1 control.
void checkPrintable(const std::string& line) {
  const std::string shown = pivla::ControlLine::printable(line);
  for (size_t i = 0; i < shown.size(); ++i) {
    const auto b = static_cast<unsigned char>(shown[i]);
    if (b < 0x20 || b == 0x7F) __builtin_trap();
    if (b == 0xC2 && i + 1 < shown.size() && static_cast<unsigned char>(shown[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(shown[i + 1]) >= 0x80)
      __builtin_trap();
  }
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
      checkPrintable(line);
      if (tokens.empty()) continue;
      if (tokens[0] == "coh") {
        (void)pivla::validCoherenceCommand(std::vector<std::string>(tokens.begin() + 1, tokens.end()));
      } else if (dispatchable(tokens[0], line)) {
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
