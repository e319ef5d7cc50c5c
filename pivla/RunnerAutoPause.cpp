#include "pivla/RunnerAutoPause.h"

#include "pivla/control/ControlTargets.h"
#include "pivla/control/GuestPause.h"
#include "pivla/control/HostPower.h"
#include "pivla/window/GameControl.h"
#include "pivla/window/GuestWindowController.h"
#include "pivla/window/SeamlessStartState.h"
#include "pivla/window/SeamlessWindowMode.h"
#include "pivla/window/VMOverlayCoordinator.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"

namespace pivla {

namespace {

// The VM window, held weakly: a released window is out of sight.
class WindowSight : public AutoPauseController::Window {
 public:
  explicit WindowSight(const std::shared_ptr<ui::NSWindow>& window) : identity_(window.get()), window_(window) {}
  const void* identity() const override { return identity_; }
  bool exists() const override { return !window_.expired(); }
  bool miniaturized() const override {
    auto w = window_.lock();
    return w && w->isMiniaturized();
  }
  // Not the occlusion state: that also goes off while other windows cover this one, and a VM
  // the user keeps behind a browser is still in use.
  bool visible() const override {
    auto w = window_.lock();
    return w && w->isVisible();
  }

 private:
  const void* identity_;
  std::weak_ptr<ui::NSWindow> window_;
};

// The application, seamless mode, game mode and the host's screen lock.
class RunnerSurroundings : public AutoPauseController::Surroundings {
 public:
  RunnerSurroundings(const HostPower& power, std::shared_ptr<SeamlessWindowMode> mode,
                     std::shared_ptr<SeamlessStartState> start, const ControlTargets& targets)
      : power_(power), mode_(std::move(mode)), start_(std::move(start)), targets_(targets) {}
  bool applicationHidden() const override { return ui::NSApplication::shared().isHidden(); }
  // Running, or its automatic start pending.
  bool seamlessActive() const override { return (mode_ && mode_->active()) || (start_ && start_->pending()); }
  bool screenLocked() const override { return power_.screenLocked(); }
  bool gameModeActive() const override { return targets_.game && targets_.game->active(); }

 private:
  const HostPower& power_;
  std::shared_ptr<SeamlessWindowMode> mode_;
  std::shared_ptr<SeamlessStartState> start_;
  const ControlTargets& targets_;
};

}  // namespace

std::shared_ptr<VMOverlayPolicy> RunnerAutoPause::makeAutoPause(VMOverlayCoordinator&,
                                                                GuestWindowController& controller,
                                                                std::function<void()> showAutoPause) {
  auto c = AutoPauseController::make(controller.settings().autoPause, autoPauseWindowSight(controller.win),
                                     std::make_unique<RunnerSurroundings>(power_, mode_, start_, targets_), pause_);
  if (!c) return nullptr;
  c->onAutoResumed = std::move(showAutoPause);
  c->evaluate();
  return std::make_shared<HeldPolicy<std::unique_ptr<AutoPauseController>>>(std::move(c));
}

std::unique_ptr<AutoPauseController::Window> autoPauseWindowSight(const std::shared_ptr<ui::NSWindow>& window) {
  return std::make_unique<WindowSight>(window);
}

}  // namespace pivla
