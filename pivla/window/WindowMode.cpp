/*
 * Runs the two sides of a window-mode start: the boot thread builds the machine while the main
 * thread waits, then waits itself while the main thread sets up the window. The main thread reads
 * the hand-over after the first signal, so the devices need no lock of their own.
 */
#include "pivla/window/WindowMode.h"
#include "base/Log.h"
#include "pivla/window/GuestWindow.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "pivla/RunnerState.h"
#include "pivla/window/GuestInput.h"
#include "vmm/display/virtiogpu/VirtioGPU.h"
#include "vmm/machine/Ramfb.h"
#include "vmm/virtio/VirtioInput.h"

namespace pivla {


void WindowMode::Signal::signal() {
  std::lock_guard<std::mutex> guard(lock_);
  ++count_;
  cv_.notify_all();
}

void WindowMode::Signal::wait() {
  std::unique_lock<std::mutex> guard(lock_);
  // The count keeps a signal that came before the wait: the condition is then true at once. It
  // also sends a spurious wake-up back to waiting.
  cv_.wait(guard, [this] { return count_ > 0; });
  --count_;
}

void WindowMode::handOverAndWait() {
  // Signal first, then wait; the other way round, both threads would wait for each other.
  machineReady_.signal();
  windowReady_.wait();
}

GuestWindow::Info windowInfo(const WindowSettings& settings, std::shared_ptr<RunExit> exit, bool showSplash) {
  GuestWindow::Info info;
  info.name = settings.name.value_or("DAVoz Guest");
  info.isoPaths = settings.isoPaths;
  info.bundlePath = settings.bundlePath;
  info.onClose = settings.onClose;
  info.settings = settings;
  info.exit = std::move(exit);
  info.showSplash = showSplash;
  return info;
}

void WindowMode::run(std::function<void()> boot, std::optional<GuestWindow::Info> info) {
  run_.ownBootThread(std::make_shared<OwnedThread>("boot", [boot = std::move(boot)](const OwnedThread::StopToken&) { boot(); }));
  machineReady_.wait();
  const BootHandOver& h = devices_;
  if (!h.display) {
    base::logError(base::LogTag::none, "error: no display device for the window");
    run_.exit(2);
  }
  GuestWindow::Devices devices;
  // The window's display hands its frames to the runner's sink from now on (in the Linux mode
  // it counted them until here).
  devices.frames = run_.frames();
  h.display->setFrameSink(devices.frames);
  devices.keyboard = inputDevice(h.keyboard);
  devices.tablet = inputDevice(h.tablet);
  devices.usb = inputDevice(h.usb);
  GuestWindow::run(window_, devices, std::move(info), [this] { windowReady_.signal(); }, run_);
}

}  // namespace pivla
