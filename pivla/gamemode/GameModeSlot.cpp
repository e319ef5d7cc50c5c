/*
 * Makes a controller for a newly attached window, installs it and passes control commands to the
 * latest one.
 */
#include "pivla/gamemode/GameModeSlot.h"

#include "base/Log.h"

namespace pivla {

GameModeSlot::GameModeSlot(GameModeController::Parts parts) : parts_(std::move(parts)) {
  // Filled in before any controller is made, so the slot and its controllers share one set of
  // facts.
  if (!parts_.facts) parts_.facts = std::make_shared<GameModeFacts>();
}

std::shared_ptr<GameModeController> GameModeSlot::attach(const std::shared_ptr<GuestWindowController>& gwc) {
  if (controller_ && controller_->gwc.lock() == gwc) return controller_;
  auto c = GameModeController::make(gwc, parts_);
  made_.push_back(c);
  controller_ = c;
  c->install();
  return c;
}

void GameModeSlot::command(const std::vector<std::string>& tokens) {
  if (!controller_) {
    base::logInfo(base::LogTag::game, "denetleyici yok");
    return;
  }
  controller_->handleControl(tokens);
}

}  // namespace pivla
