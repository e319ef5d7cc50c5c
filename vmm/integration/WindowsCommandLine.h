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
  // is no placeholder); nothing when there is no usable program word.
  static std::optional<std::pair<std::string, std::vector<std::string>>> expand(const std::string& command,
                                                                                const std::string& url);
};

struct GuestURLLaunch {
  std::string vm;
  std::string exe;
  std::vector<std::string> args;
  bool operator==(const GuestURLLaunch&) const = default;
};

}  // namespace davoz
