#pragma once
// What a shell command prints, for tests that drive outside tools (xdotool, mkfs, truncate).
#include <cstdio>
#include <string>

namespace base::testing {

// The command's standard output; empty when it cannot run.
inline std::string commandOutput(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// The same without the line breaks and spaces it ends with.
inline std::string commandLine(const std::string& command) {
  std::string out = commandOutput(command);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace base::testing
