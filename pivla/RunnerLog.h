#pragma once
// The runner's diagnostic lines go to standard error, one line each; switches read "true" or
// "false" in them.
#include <string>

#include "base/Log.h"

namespace pivla {

inline void logLine(const std::string& line) { base::logLine(line); }

inline std::string boolText(bool b) { return b ? "true" : "false"; }

}  // namespace pivla
