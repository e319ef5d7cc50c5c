#pragma once
// The run's game mode as the runner reaches it: the parts each VM window's controller is made
// with, the controller made for the window (none before it exists), the facts the runner core
// reads, and the control pipe's "game" command. The runner's wiring makes one at start, before
// the control pipe starts, and the session keeps it for the process.
//
// Main thread only, except the facts, which any thread may read.
#include <memory>
#include <string>
#include <vector>

#include "pivla/window/GameControl.h"
#include "pivla/gamemode/GameModeController.h"

namespace pivla {

class GameModeSlot final : public GameControl {
 public:
  // `parts` without facts get the slot's own.
  explicit GameModeSlot(GameModeController::Parts parts);

  // The window controller's game mode: made with the slot's parts and installed, once per
  // window; later calls for the same window return the same controller. A controller made for
  // an earlier window is kept (its window's closures still reach it).
  std::shared_ptr<GameModeController> attach(const std::shared_ptr<GuestWindowController>& gwc);
  // The controller of the last attached window, or null.
  const std::shared_ptr<GameModeController>& controller() const { return controller_; }
  const GameModeFacts& facts() const { return *parts_.facts; }

  // The control pipe already hands the command to the main queue. Without a controller it only
  // says so.
  void command(const std::vector<std::string>& tokens) override;
  bool active() const override { return parts_.facts->suppressesAutoPause.load(); }

 private:
  GameModeController::Parts parts_;
  std::shared_ptr<GameModeController> controller_;
  std::vector<std::shared_ptr<GameModeController>> made_;
};

}  // namespace pivla
