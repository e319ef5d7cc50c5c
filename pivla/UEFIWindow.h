#pragma once
// The "uefi" mode with a window (HV_WINDOW=1): the machine is built and run on a boot thread
// while the main thread shows the guest in a window.
#include <string>
#include <vector>

#include "pivla/RunnerConfig.h"

namespace pivla {

// The window's hooks into the runner core that both window modes share: pause, suspend, the agent
// bridge's display requests and providers, screenshots, guest execution, the window commands of
// the control pipe and the window policies. Main thread, before the boot thread starts.
void installGuestWindowHooks();

[[noreturn]] void runUEFIWithWindow(const std::vector<std::string>& args, const RunnerConfig& config);

}  // namespace pivla
