#pragma once
// The "uefi" mode with a window (HV_WINDOW=1): the machine is built and run on a boot thread
// while the main thread shows the guest in a window.
#include <string>
#include <vector>

#include "pivla/RunnerConfig.h"

namespace pivla {

[[noreturn]] void runUEFIWithWindow(const std::vector<std::string>& args, const RunnerConfig& config);

}  // namespace pivla
