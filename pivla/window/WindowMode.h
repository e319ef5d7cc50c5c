#pragma once
// The runner's window mode (HV_WINDOW=1): the boot thread builds the machine and the window's
// devices and hands them over in the session's BootHandOver; the main thread waits for them, opens the window
// and runs the application loop; the boot thread starts the guest only once the window has
// installed its callbacks, so no frame or input can arrive before the window is ready.
//
//   main thread                          boot thread
//   WindowMode::run ── starts ────────▶  boot(): builds the machine and its board
//   waits machineReady  ◀── signal ────  handOverAndWait()
//   GuestWindow::run ── windowReady ──▶  (returns) runs vCPU 0
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

class RunnerState;

struct BootHandOver {
  std::shared_ptr<davoz::VirtioGPU> display;
  std::shared_ptr<davoz::VirtioInput> keyboard;
  std::shared_ptr<davoz::VirtioInput> tablet;
  std::shared_ptr<davoz::Ramfb> ramfb;
  std::shared_ptr<davoz::XHCIController> usb;
};

// The meeting of the boot thread and the window of one window-mode run, with the window it
// runs; the run's front keeps it for the process.
class WindowMode {
 public:
  // `devices` is the run's hand-over, which the boot thread fills before handOverAndWait; `run`
  // the run's state (the boot thread's owner, the frame sink and the exit). Both outlive this.
  WindowMode(const BootHandOver& devices, RunnerState& run) : devices_(devices), run_(run) {}
  WindowMode(const WindowMode&) = delete;
  WindowMode& operator=(const WindowMode&) = delete;

  // Boot thread: signals machineReady and waits for windowReady.
  void handOverAndWait();

  // Main thread: runs `boot` on a thread of its own, waits for machineReady and runs the window
  // with the hand-over's devices (the window and the parts above it read Info::settings); never
  // returns. Without a display in the hand-over the process ends with status 2.
  [[noreturn]] void run(std::function<void()> boot, std::optional<GuestWindow::Info> info);

  // Main thread: the window's paravirtual display presenter once the window is assembled (none
  // without the device).
  std::shared_ptr<davoz::VDisplayPresenter> vdisplayPresenter() const { return window_.vdisplayPresenter; }

 private:
  // A counting semaphore signalled once.
  class Signal {
   public:
    void signal();
    void wait();

   private:
    std::mutex lock_;
    std::condition_variable cv_;
    int count_ = 0;
  };

  const BootHandOver& devices_;
  RunnerState& run_;
  Signal machineReady_, windowReady_;
  // Everything the window is made of, from the start of its loop to the end of the process.
  GuestWindow::Parts window_;
};

// The window's Info over the runner's window settings: the name given (also empty) or
// "DAVoz Guest", the ISO paths, the bundle, what closing does, and the splash flag given.
GuestWindow::Info windowInfo(const WindowSettings& settings, std::shared_ptr<RunExit> exit, bool showSplash);

}  // namespace pivla
