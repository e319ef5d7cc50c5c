#pragma once
// The runner's window mode (HV_WINDOW=1): the boot thread builds the machine and the window's
// devices and hands them over in BootHandOver; the main thread waits for them, opens the window
// and runs the application loop; the boot thread starts the guest only once the window has
// installed its callbacks, so no frame or input can arrive before the window is ready.
//
//   main thread                          boot thread
//   runWindowMode ── starts ──────────▶  boot(): builds the machine and its board
//   waits machineReady  ◀── signal ────  handOverAndWait()
//   GuestWindow::run ── windowReady ──▶  (returns) runs vCPU 0
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pivla/window/GuestWindow.h"

namespace davoz {
class HVMachine;
class Ramfb;
class VirtioGPU;
class VirtioInput;
class XHCIController;
}  // namespace davoz

namespace pivla {

using WindowEnvironment = std::map<std::string, std::string>;

struct BootHandOver {
  std::shared_ptr<davoz::VirtioGPU> display;
  std::shared_ptr<davoz::VirtioInput> keyboard;
  std::shared_ptr<davoz::VirtioInput> tablet;
  std::shared_ptr<davoz::Ramfb> ramfb;
  std::shared_ptr<davoz::XHCIController> usb;
};

// The hand-over of this process (written by the boot thread before machineReady).
BootHandOver& bootHandOver();

// Boot thread: publishes the hand-over, signals machineReady and waits for windowReady.
void handOverAndWait();

// Main thread: runs `boot` on a thread of its own, waits for machineReady and runs the window
// with the hand-over's devices (the window reads Info::settings, the parts above it `env`); never
// returns. Without a display
// in the hand-over the process ends with status 2.
[[noreturn]] void runWindowMode(std::function<void()> boot, std::optional<GuestWindow::Info> info,
                                const WindowEnvironment& env);

// The window's Info over the runner's window settings: the name given (also empty) or
// "DAVoz Guest", the ISO paths, the bundle, what closing does, and the splash flag given.
GuestWindow::Info windowInfo(const WindowSettings& settings, std::function<void(int32_t)> onExit, bool showSplash);

}  // namespace pivla
