#pragma once
// The running machine and its board, shared by the runner's entry, boot thread, exit path,
// SIGTERM handling, window, agent side and control pipe. The boot thread sets them once the
// machine exists; they live until the process ends.
#include <atomic>
#include <memory>

#include "vmm/assembly/UEFIBoard.h"
#include "vmm/display/PresentingFrameSink.h"
#include "vmm/machine/HVMachine.h"

namespace pivla {

// The running machine (UEFI or Linux), or none before the boot thread made it.
std::shared_ptr<davoz::HVMachine> runningMachine();
void setRunningMachine(std::shared_ptr<davoz::HVMachine> machine);

// The running UEFI machine's board; never null: before the board exists, and in the Linux mode,
// a board without devices.
std::shared_ptr<const davoz::UEFIBoard> runningBoard();
// Null puts the empty board back.
void setRunningBoard(std::shared_ptr<const davoz::UEFIBoard> board);

// The runner's frame sink: the display devices the runner shows hand their frames to it, and the
// window and the pipe's screenshots present them on its thread. Made and started on first use;
// its thread runs until stop() (the exit path) or the end of the process.
std::shared_ptr<davoz::PresentingFrameSink> runnerFrames();

// SIGTERM signals seen; changed only by the one signal-handling thread.
std::atomic<int>& sigtermCount();

}  // namespace pivla
