#pragma once
// What every mode that runs a guest shares at its edges: the runner's exit statuses, the raw
// terminal put back at exit, and the glue between the console UART and standard input and
// output.
#include <cstdint>
#include <memory>

namespace davoz {
class HVMachine;
class PL011;
}  // namespace davoz

namespace pivla {

// Exit statuses of the runner process.
namespace ExitStatus {
inline constexpr int poweredOff = 0;
inline constexpr int networkFailed = 1;
inline constexpr int runFailed = 1;
inline constexpr int buildFailed = 2;
inline constexpr int guestStopped = 3;  // Linux guest stopped without power-off or reset
inline constexpr int resumeRefused = 4;
inline constexpr int guestReset = 10;
inline constexpr int usage = 64;
}  // namespace ExitStatus

// Saves standard input's terminal settings, switches it to raw mode with output processing
// kept, and registers restoreTerminalAtExit() with the C library's exit hooks. Nothing when
// standard input is not a terminal; returns whether it is.
bool makeTerminalRaw();
// Puts back the saved settings, if any (idempotent).
void restoreTerminalAtExit();

// The stdin pump is in ProcessExit.h; the console output is RunnerState::console().

}  // namespace pivla
