#pragma once
// Seamless mode's controller as the seamless start drives it: its state, start and stop, the
// agent-loss question, the failure banner it shows, and whether it keeps the saved presentation
// options while a guest application fills the screen. The runner's seamless hooks play it over
// the run's one controller.
//
// Main thread.
#include <memory>
#include <optional>

#include "pivla/seamless/start/HiddenWindowKeeper.h"
#include "vmm/seamless/CoherenceStartup.h"

namespace pivla::seamless {

class SeamlessModeControl {
 public:
  using ExitReason = davoz::CoherenceStartup::ExitReason;
  virtual ~SeamlessModeControl() = default;
  virtual bool active() const = 0;
  virtual bool starting() const = 0;
  virtual std::optional<ExitReason> lastExitReason() const = 0;
  virtual void start() = 0;
  virtual void stop(ExitReason reason, bool notifyGuest) = 0;
  // The controller asks `keeper` (while it lives) before it shows the VM window after an agent
  // loss.
  virtual void keepWindowHiddenOnAgentLoss(std::weak_ptr<const HiddenWindowKeeper> keeper) = 0;
  // Takes the failure banner the controller shows (if any) away.
  virtual void removeFailureBanner() = 0;
  virtual bool holdsSavedPresentation() const = 0;
};

}  // namespace pivla::seamless
