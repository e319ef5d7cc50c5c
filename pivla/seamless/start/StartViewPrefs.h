#pragma once
// The start view of a VM: whether the runner enters seamless mode by itself at launch (the view
// mode the window starts in and the remembered seamless flag are the window's GuestPrefs).
#include <optional>
#include <string>

#include "pivla/window/GuestPrefs.h"
#include "pivla/settings/WindowSettings.h"

namespace pivla::GuestPrefs {

// Whether seamless mode is wanted (the start view, else the remembered flag) and the guest can
// have it (not a Linux guest, an agent channel: `agentBridge` and the settings' agent channel).
// A wish the guest cannot meet is logged once on standard error.
bool seamlessStartWanted(const std::string& key, const WindowSettings& settings, bool agentBridge);

}  // namespace pivla::GuestPrefs
