#pragma once
// The VM window's automatic pause, over the run's guest pause, host power (the screen lock),
// seamless mode (running, or its automatic start pending), game mode and the application's
// hidden state, all owned by the run, which outlives the window. The controller it makes for a
// window lives as long as the overlay coordinator keeps its policies.
//
// Main thread.
#include <memory>

#include "pivla/control/AutoPauseController.h"
#include "pivla/window/VMAutoPause.h"

namespace ui {
class NSWindow;
}

namespace pivla {

class GuestPause;
class HostPower;
class SeamlessStartState;
class SeamlessWindowMode;
struct ControlTargets;

class RunnerAutoPause final : public VMAutoPause {
 public:
  // `mode`, `start`: seamless mode and its automatic start as the window has them (none: the run
  // has no seamless mode); `targets`: the session's, whose game mode the auto-pause reads.
  RunnerAutoPause(GuestPause& pause, const HostPower& power, std::shared_ptr<SeamlessWindowMode> mode,
                  std::shared_ptr<SeamlessStartState> start, const ControlTargets& targets)
      : pause_(pause), power_(power), mode_(std::move(mode)), start_(std::move(start)), targets_(targets) {}

  std::shared_ptr<VMOverlayPolicy> makeAutoPause(VMOverlayCoordinator& coordinator, GuestWindowController& controller,
                                                 std::function<void()> showAutoPause) override;

 private:
  GuestPause& pause_;
  const HostPower& power_;
  std::shared_ptr<SeamlessWindowMode> mode_;
  std::shared_ptr<SeamlessStartState> start_;
  const ControlTargets& targets_;
};

// What the auto-pause controller reads of the VM window: whether it still exists, is
// miniaturised or is visible. A window covered by other windows still counts as visible.
std::unique_ptr<AutoPauseController::Window> autoPauseWindowSight(const std::shared_ptr<ui::NSWindow>& window);

}  // namespace pivla
