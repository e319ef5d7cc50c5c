#pragma once
// The line syntax of the control pipe: how bytes become lines, lines become tokens, and tokens
// become checked arguments. Pure functions, shared by the listener, the command table and the
// fuzz harness.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pivla::ControlLine {

// Separators between tokens: space, horizontal tab and carriage return.
bool isSeparator(char c);
std::vector<std::string> tokens(std::string_view line);

// Token i as a signed decimal integer (optional "+" or "-", then digits only, within 64 bits)
// inside [min, max]; nothing otherwise.
std::optional<int64_t> intArgument(size_t i, int64_t min, int64_t max,
                                   const std::vector<std::string>& tokens);
// Token i as an unsigned decimal integer (digits only, within 64 bits).
std::optional<uint64_t> unsignedArgument(size_t i, const std::vector<std::string>& tokens);
// Token i as a double in the C locale's text-to-number form (infinity and NaN included); the
// whole token must be the number.
std::optional<double> doubleArgument(size_t i, const std::vector<std::string>& tokens);

// The line after its command word, with spaces and tabs trimmed at both ends (a carriage return
// stays).
std::string argumentText(std::string_view line);

// The line as it may be copied into the log: every control byte (below 0x20, 0x7F, and the two
// bytes of a C1 control U+0080 to U+009F) written as \xNN, so that a hostile writer can neither
// cut the log line, forge another nor send a terminal escape to whoever reads it.
std::string printable(std::string_view line);

// Splits what arrives on the pipe into lines. Invalid UTF-8 becomes U+FFFD. A line that grows
// past `maxLine` bytes without a line feed is dropped whole: its bytes up to the next line feed
// are discarded, and the caller is told once.
class LineBuffer {
 public:
  static constexpr size_t defaultMaxLine = 64 * 1024;

  struct Output {
    std::vector<std::string> lines;
    // Lines dropped for being too long (counted when the drop begins).
    int overlong = 0;
  };

  explicit LineBuffer(size_t maxLine = defaultMaxLine) : maxLine_(maxLine) {}
  Output append(std::string_view bytes);
  size_t pending() const { return buffer_.size(); }

 private:
  size_t maxLine_;
  std::string buffer_;
  bool discarding_ = false;
};

}  // namespace pivla::ControlLine
