#pragma once
// The runner's diagnostic lines go through base/Log.h, one line each; switches read "true" or
// "false" in them.
#include <string>

#include "base/Log.h"

namespace pivla {

inline std::string boolText(bool b) { return b ? "true" : "false"; }

}  // namespace pivla
