#pragma once
// Connects the window's overlay coordinator to the runner's parts above the window: the guest
// pause, the agent bridge and the auto-pause controller (which also reads game mode and the
// seamless start). Called once before the window exists.
#include <memory>

#include "pivla/control/AutoPauseController.h"

namespace ui {
class NSWindow;
}

namespace pivla {

class RunnerSession;

void installOverlayHooks(RunnerSession& session);

// What the auto-pause controller reads of the VM window: whether it still exists, is
// miniaturised or is visible. A window covered by other windows still counts as visible.
std::unique_ptr<AutoPauseController::Window> autoPauseWindowSight(const std::shared_ptr<ui::NSWindow>& window);

}  // namespace pivla
