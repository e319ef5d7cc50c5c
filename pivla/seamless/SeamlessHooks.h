#pragma once
// Wires seamless mode into the runner: the window controller's seamless hooks (active, start,
// stop), the seamless start's view of the controller (its SeamlessModeControl role) and the
// control pipe's "coh" sub-commands reach one CoherenceController, made on first use for the
// window controller that `windowController` returns. The runner's wiring makes one at start, before the control pipe
// starts, and the session keeps it for the process.
//
// Main thread only.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pivla/window/SeamlessControl.h"
#include "pivla/seamless/CoherenceController.h"
#include "pivla/seamless/start/SeamlessModeControl.h"

namespace pivla {

struct GuestWindowHooks;

class SeamlessHooks final : public SeamlessControl, public std::enable_shared_from_this<SeamlessHooks> {
 public:
  // `windowController`: the runner's window controller, or none before the window exists (the
  // hooks then do nothing). `parts`: what the controller needs of the runner.
  SeamlessHooks(std::function<std::shared_ptr<GuestWindowController>()> windowController,
                CoherenceController::Parts parts);

  // The controller, made now when the window exists; none without a window.
  std::shared_ptr<CoherenceController> controller();
  // The controller made so far, if any (makes none).
  const std::shared_ptr<CoherenceController>& made() const { return controller_; }
  // The seamless start's view of the controller, holding these hooks weakly. Each call finds
  // the controller anew (made when the window exists); without one, or once the hooks are gone,
  // seamless mode is off and a command does nothing. The hidden-window keeper is kept for a
  // controller made later as well.
  std::shared_ptr<seamless::SeamlessModeControl> startControl();

  // The control pipe's "coh" commands.
  void command(const std::vector<std::string>& sub) override;
  bool hasController() override { return controller() != nullptr; }

 private:
  class StartControl;
  std::function<std::shared_ptr<GuestWindowController>()> windowController_;
  // The auto-start's answer to "keep the VM window hidden after an agent loss".
  std::weak_ptr<const seamless::HiddenWindowKeeper> keepHidden_;
  CoherenceController::Parts parts_;
  std::shared_ptr<CoherenceController> controller_;
  std::weak_ptr<GuestWindowController> madeFor_;
};

// Makes the run's hooks and fills the window's seamless hooks with theirs (which do nothing once
// the hooks are gone).
std::shared_ptr<SeamlessHooks> installSeamlessHooks(
    std::function<std::shared_ptr<GuestWindowController>()> windowController, GuestWindowHooks& window,
    CoherenceController::Parts parts);

}  // namespace pivla
