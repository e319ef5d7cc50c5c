#pragma once
// The runner's "linux" mode: boots an arm64 Linux kernel Image directly on a small machine of
// virtio-mmio devices, with the serial console on the runner's terminal.
#include <string>
#include <vector>

#include "pivla/settings/BootDefaults.h"
#include "pivla/settings/RunnerConfig.h"

namespace pivla {

class RunnerSession;

// Arguments after the mode: kernel Image path, optional initrd path, optional command line.
// Ends the process with the runner's exit status; returns only when the exit path stopped the
// machine (and ends the process itself).
// `config` holds the settings read at start (RAM, vCPUs, the board spec).
void bootLinuxGuest(RunnerSession& session, const std::vector<std::string>& args, const RunnerConfig& config);

}  // namespace pivla
