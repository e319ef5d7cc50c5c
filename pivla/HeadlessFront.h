#pragma once
// The front of a VM run without a window ("uefi" without HV_WINDOW=1, and "linux"): the machine
// is built and run on a boot thread (which becomes vCPU 0) while the main thread serves the main
// queue, where the control pipe's pause and window commands, the notification observers and the
// timers run.
#include "pivla/session/RunnerFront.h"

namespace pivla {

class RunnerSession;

class HeadlessFront final : public RunnerFront {
 public:
  // `session` outlives the front (both live until the process ends).
  explicit HeadlessFront(RunnerSession& session) : session_(session) {}

  [[noreturn]] void run() override;
  // Nothing shows the devices: the guest starts at once.
  void devicesReady() override {}

 private:
  RunnerSession& session_;
};

}  // namespace pivla
