#pragma once
// Whether a process id read from a shared folder names a live runner: a process of this user
// whose name begins with the runner's program name. A recycled id that now belongs to another
// program, or a process of another user, reads as no runner.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace davoz {

struct RunnerProcess {
  static inline const std::string programName = "pivla";

  // pid ≥ 2, a signal-0 probe succeeds (or is refused only for lack of permission), the process's
  // real user is ours and its name begins with "pivla".
  static bool isAlive(int64_t pid);
  // The process's name (at most 255 bytes); nothing when it cannot be read.
  static std::optional<std::string> name(int64_t pid);
  // An alive file's text: trimmed, an optional sign, decimal digits, within 32 bits.
  static std::optional<int32_t> parsePid(std::string_view text);
};

}  // namespace davoz
