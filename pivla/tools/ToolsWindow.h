#pragma once
// The tools updater inside the window: the overlay coordinator makes it through its tools role,
// and its banners become banner views in the coordinator's strip.
#include <memory>

#include "pivla/agent/GuestCommands.h"
#include "pivla/agent/GuestToastPoster.h"
#include "pivla/tools/ToolsSlot.h"
#include "pivla/tools/ToolsUpdater.h"
#include "vmm/agent/NotifyTrayMessages.h"

namespace pivla {

class AgentBridgeSlot;
struct GuestWindowHooks;

// Gives the overlay coordinator of the window's `hooks` its tools role: the tools banner (which
// makes the keyboard installer), the install overlay, the updater and the overlay's hiding. `tools` gets the updater and the keyboard installer they make; `toasts` are
// the guest notifications (none: no toast); `guest` runs the updater's commands in the guest
// (none: none runs, as without an agent); `agent` the run's agent bridge. `toasts` and `agent`
// outlive the window. Call once at runner start.
void installToolsWindowFactories(GuestWindowHooks& hooks, std::shared_ptr<ToolsSlot> tools,
                                 GuestToastPoster* toasts = nullptr, std::shared_ptr<GuestCommands> guest = nullptr,
                                 const AgentBridgeSlot* agent = nullptr);

}  // namespace pivla
