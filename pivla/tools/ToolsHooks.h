#pragma once
// The control pipe's "tools install <path>" and "tools status <path>": each writes one status
// report to the path (see ToolsUpdater::writeStatus).
#include <functional>
#include <memory>

#include "pivla/window/ToolsControl.h"
#include "pivla/tools/ToolsSlot.h"

namespace pivla {

// The two commands over the window's updater, which `tools` holds once the window made it;
// `agentReady` says whether the guest agent's connection is ready. Made once at runner start,
// before the control pipe starts.
std::shared_ptr<ToolsControl> makeToolsControl(std::shared_ptr<const ToolsSlot> tools, std::function<bool()> agentReady);

}  // namespace pivla
