#pragma once
// Windows command lines as a guest's URL handlers store them: split into words the way Windows
// programs split theirs, with the URL put in place of the %1 placeholders.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace davoz {

struct WindowsCommandLine {
  // The program word by the rule of Windows (quotes only, backslashes plain), the arguments by
  // the rules of the C runtime.
  static std::vector<std::string> split(const std::string& line);
  // The program and its arguments with %1, %L, %l and %* replaced by the URL (appended when there
  // is no placeholder); nothing when there is no usable program word, or when the arguments would
  // grow past what a Windows command line holds (a guest's command of many placeholders would
  // otherwise make gigabytes of one URL).
  static std::optional<std::pair<std::string, std::vector<std::string>>> expand(const std::string& command,
                                                                                const std::string& url);
  // 32,767 UTF-16 units, each at most 4 bytes of UTF-8.
  static constexpr size_t maxExpandedBytes = 32767 * 4;
};

struct GuestURLLaunch {
  std::string vm;
  std::string exe;
  std::vector<std::string> args;
  bool operator==(const GuestURLLaunch&) const = default;
};

}  // namespace davoz
