#pragma once
// The "uefi" mode: builds the machine with its firmware and console, hands it to the assembly,
// and runs vCPU 0 until the guest stops; ends the process through finishAndExit (the session's
// RunnerState).
#include <string>
#include <vector>

#include "pivla/settings/BootDefaults.h"
#include "pivla/settings/RunnerConfig.h"

namespace davoz {
class UEFIBoard;
}

namespace pivla {

class RunnerSession;

// Exits allowed to a run without a window.
inline constexpr int64_t headlessExitLimit = 3'000'000;

// `args` are the arguments after the mode: [firmware code file] [variable store file].
// `config` holds the settings read at start; the board is built from its environment; the
// session's pause, suspend, power observers and the parts the pipe reaches serve the machine. Returns only
// when the exit path stopped the machine (and ends the process itself).
void bootUEFIGuest(RunnerSession& session, const std::vector<std::string>& args, const RunnerConfig& config);

// Before a resume: the firmware framebuffer of a board with the paravirtual display stands aside,
// so that the restored firmware picture is not shown over the guest's desktop before the
// display's own state is back (its mode hands the screen over from then on).
void holdFirmwareFrameForResume(const davoz::UEFIBoard& board);

}  // namespace pivla
