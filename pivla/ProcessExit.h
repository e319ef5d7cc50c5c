#pragma once
// The runner's one orderly way out of a UEFI run, its answer to SIGTERM (an ACPI power-button
// press with a time limit), and the glue between the console UART and standard input and output.
//
// Exit statuses: 0 guest stopped without a reset, SIGTERM handled, shutdown limit expired, tool
// succeeded; 1 network set-up failed or a self-test went wrong; 2 the machine could not be built
// or run; 3 a Linux guest stopped without power-off or reset; 4 a suspend image was refused;
// 10 the UEFI guest reset itself; 64 Linux mode without a kernel.
#include <cstdint>
#include <functional>
#include <span>
#include <memory>
#include <optional>
#include <string>

#include "pivla/RunnerState.h"
#include "pivla/settings/RunnerConfig.h"
#include "vmm/machine/FrameSink.h"
#include "vmm/machine/GEDPowerButton.h"
#include "vmm/machine/PL011.h"

namespace davoz {
class HVMachine;
}

namespace pivla {

class GuestPause;
class ResumeHealthCheck;


// Gives the run's exit path the settings read at start: where the variable store is saved
// (HV_VARS) and the shutdown limit in seconds (HV_SHUTDOWN_TIMEOUT, at most
// maxShutdownTimeoutSeconds). Set before the guest runs.
void setExitSettings(RunnerState& run, std::optional<std::string> varsPath, double shutdownTimeoutSeconds);

// Stops the run's threads, the vCPUs and the frame presenter (RunnerState::beginExit), then saves
// the board's variable store to HV_VARS when there is one and writes the last preview, then ends
// the process (endRunnerProcess). The first caller owns the exit; any later caller blocks until
// the process has ended.
[[noreturn]] void finishAndExit(RunnerState& run, int32_t status);

// Blocks SIGTERM in the calling thread and every thread it starts later; called first thing by
// the entry, before any thread exists.
void blockSIGTERM();
// Lets SIGTERM end the process at once again (the modes without a handler).
void unblockSIGTERM();
// Starts the thread that answers SIGTERM with handleSIGTERM(run, pause), one signal at a time;
// the exit path stops it. `run` and `pause` are the run's, which outlive the thread.
void installSIGTERMHandler(RunnerState& run, GuestPause& pause);
// Calls onSignal for each SIGTERM (blocked in every thread) until stopped: the body of a
// SIGTERM thread.
void takeSIGTERMUntilStopped(const OwnedThread::StopToken& stop, const std::function<void()>& onSignal);
// A paused guest is released first: it could not hear the power button.
void handleSIGTERM(RunnerState& run, GuestPause& pause);
void shutdownTimeoutExpired(RunnerState& run);
// A first press only woke the guest's sleeping display: press again 2 s after it is seen awake,
// or 6 s after the first press at the latest, exactly once (a thread of its own, which the exit
// path stops).
void armPowerButtonRepress(RunnerState& run, std::shared_ptr<davoz::HVMachine> machine);
std::string toString(davoz::PowerButtonResult result);


// The limit as a whole number of seconds for the log, clamped into the 64-bit range.
int64_t wholeSeconds(double seconds);

// Console glue (the boards make the console UART, BoardConsole).
// Reads standard input until end of file, an error or a stop request and hands every byte to the
// UART, pauseSeconds apart while the guest polls it (its receive interrupt masked); the body of a
// thread of its own.
void pumpStdinToConsole(std::shared_ptr<davoz::PL011> uart, double pauseSeconds, const OwnedThread::StopToken& stop);
// The firmware framebuffer's frame on its way to the window: counted for the resume health check
// by the run's resume health check while the board's paravirtual display driver is active, then
// handed on unchanged.
void forwardRamfbFrame(std::span<const uint8_t> pixels, int width, int height, const RunnerState& run,
                       ResumeHealthCheck& resumeCheck,
                       const std::function<void(std::span<const uint8_t>, int, int)>& windowCallback);
// The firmware framebuffer's sink: each frame through forwardRamfbFrame into `window` (the
// runner's frame sink). Both must outlive the framebuffer's scan-out.
std::shared_ptr<davoz::FrameSink> ramfbForwarder(const RunnerState& run, ResumeHealthCheck& resumeCheck,
                                                 std::shared_ptr<davoz::FrameSink> window);

}  // namespace pivla
