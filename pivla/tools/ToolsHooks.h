#pragma once
// The control pipe's "tools install <path>" and "tools status <path>": each writes one status
// report to the path (see ToolsUpdater::writeStatus).
#include <functional>
#include <memory>

#include "pivla/control/ToolsControl.h"

namespace pivla {

// The two commands over the window's updater; `agentReady` says whether the guest agent's
// connection is ready. Made once at runner start, before the control pipe starts; the updater
// itself is made with the window (ToolsUpdater::make).
std::shared_ptr<ToolsControl> makeToolsControl(std::function<bool()> agentReady);

}  // namespace pivla
