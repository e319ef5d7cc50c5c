#pragma once
// The front of a VM run with a window (HV_WINDOW=1): the main thread shows the guest in the VM
// window while the boot thread builds and runs the machine ("uefi": UEFIWindow, "linux":
// LinuxWindow).
#include "pivla/session/RunnerFront.h"
#include "pivla/window/WindowMode.h"

namespace pivla {

class RunnerSession;

class WindowFront final : public RunnerFront {
 public:
  // `session` outlives the front (both live until the process ends).
  explicit WindowFront(RunnerSession& session);

  [[noreturn]] void run() override;
  void devicesReady() override { window_.handOverAndWait(); }
  std::shared_ptr<davoz::VDisplayPresenter> vdisplayPresenter() const override {
    return window_.vdisplayPresenter();
  }
  // What the VM window shows, once the window is made.
  std::optional<std::shared_ptr<const graphics::CGImage>> latestFrame() const override;

 private:
  RunnerSession& session_;
  WindowMode window_;
};

}  // namespace pivla
