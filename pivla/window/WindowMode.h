#pragma once
// The runner's window mode (HV_WINDOW=1): the boot thread builds the machine and the window's
// devices and hands them over in BootHandOver; the main thread waits for them, opens the window
// and runs the application loop; the boot thread starts the guest only once the window has
// installed its callbacks, so no frame or input can arrive before the window is ready.
//
//   main thread                          boot thread
//   runWindowMode ── starts ──────────▶  boot(): builds the machine, makeWindowDevices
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
#include "vmm/machine/VirtMap.h"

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

// HV_WINDOW is exactly "1".
bool windowEnabled(const WindowEnvironment& env);

// Board placement of the window's memory-mapped devices.
struct WindowDeviceMap {
  static constexpr uint64_t gpuBase = davoz::VirtMap::virtioMMIOBase(davoz::VirtMap::MMIOSlot::gpu);
  static constexpr uint32_t gpuSPI = davoz::VirtMap::SPI::virtioMMIO(davoz::VirtMap::MMIOSlot::gpu);
  static constexpr uint64_t keyboardBase = davoz::VirtMap::virtioMMIOBase(davoz::VirtMap::MMIOSlot::keyboard);
  static constexpr uint32_t keyboardSPI = davoz::VirtMap::SPI::virtioMMIO(davoz::VirtMap::MMIOSlot::keyboard);
  static constexpr uint64_t tabletBase = davoz::VirtMap::virtioMMIOBase(davoz::VirtMap::MMIOSlot::tablet);
  static constexpr uint32_t tabletSPI = davoz::VirtMap::SPI::virtioMMIO(davoz::VirtMap::MMIOSlot::tablet);
};

// Creates the window's display, keyboard, tablet, framebuffer and USB controller on `machine`
// and attaches what the guest reaches: the virtio GPU only with HV_DISPLAY=virtio (otherwise the
// firmware's framebuffer feeds the window at 30 Hz; both hand their frames to the runner's sink),
// the keyboard and the tablet always, and an xHCI controller unless HV_USB is "0" (handed to the board by the caller).
BootHandOver makeWindowDevices(const std::shared_ptr<davoz::HVMachine>& machine, const WindowEnvironment& env);

// The hand-over of this process (written by the boot thread before machineReady).
BootHandOver& bootHandOver();

// Boot thread: publishes the hand-over, signals machineReady and waits for windowReady.
void handOverAndWait();

// Main thread: runs `boot` on a thread of its own, waits for machineReady and runs the window
// with the hand-over's devices over the runner's settings `env`; never returns. Without a display
// in the hand-over the process ends with status 2.
[[noreturn]] void runWindowMode(std::function<void()> boot, std::optional<GuestWindow::Info> info,
                                const WindowEnvironment& env);

// The window's Info from the environment: HV_NAME (also empty) or "DAVoz Guest", HV_ISO then
// HV_ISO2 when set, HV_BUNDLE when not empty, and the splash flag given.
GuestWindow::Info windowInfo(const WindowEnvironment& env, std::function<void(int32_t)> onExit, bool showSplash);

}  // namespace pivla
