#pragma once
// The runner's diagnostic lines go to standard error, one line each; switches read "true" or
// "false" in them.
#include <cstdio>
#include <string>

namespace pivla {

inline void logLine(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

inline std::string boolText(bool b) { return b ? "true" : "false"; }

}  // namespace pivla
