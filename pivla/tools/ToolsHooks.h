#pragma once
// The control pipe's "tools install <path>" and "tools status <path>": each writes one status
// report to the path (see ToolsUpdater::writeStatus).
#include "pivla/control/ControlHooks.h"

namespace pivla {

// Fills `hooks.toolsInstall` and `hooks.toolsStatus`. Call once at runner start, before the
// control pipe starts; the updater itself is made with the window (ToolsUpdater::make).
void installToolsHooks(ControlHooks& hooks);

}  // namespace pivla
