#pragma once
// The tools updater inside the window: the overlay coordinator makes it through its factory
// table, and its banners become banner views in the coordinator's strip.
#include <functional>

#include "pivla/tools/ToolsSlot.h"
#include "pivla/tools/ToolsUpdater.h"
#include "vmm/agent/NotifyTrayMessages.h"

namespace pivla {

class AgentBridgeSlot;
struct GuestWindowHooks;

// Fills the overlay coordinator's `tools` (the tools banner, which makes the keyboard installer),
// `toolsOverlay` and `toolsUpdater` factories and its `toolsOverlayHiddenByUser` hook in the
// window's `hooks`. `tools` gets the updater and the keyboard installer they make; `postToast`
// is the guest notifications' post (empty: no toast); `exec` runs the updater's commands in the
// guest (empty: none runs, as without an agent); `agent` the run's agent bridge, which outlives
// the window (none: no agent). Call once at runner start.
void installToolsWindowFactories(GuestWindowHooks& hooks, std::shared_ptr<ToolsSlot> tools,
                                 std::function<void(const davoz::GuestToast&)> postToast = {},
                                 ToolsUpdater::Exec exec = {}, const AgentBridgeSlot* agent = nullptr);

}  // namespace pivla
