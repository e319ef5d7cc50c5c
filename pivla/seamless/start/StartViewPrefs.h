#pragma once
// The start view of a VM: whether the runner enters seamless mode by itself at launch (the view
// mode the window starts in and the remembered seamless flag are the window's GuestPrefs).
#include <map>
#include <optional>
#include <string>

#include "pivla/window/GuestPrefs.h"

namespace pivla::GuestPrefs {

using Environment = std::map<std::string, std::string>;

// Whether seamless mode is wanted (HV_START_VIEW, else the remembered flag) and the guest can
// have it (not a Linux guest, an agent channel: `agentBridge` and HV_AGENT not "0"). A wish
// the guest cannot meet is logged once on standard error.
bool seamlessStartWanted(const std::string& key, const Environment& environment, bool agentBridge);

}  // namespace pivla::GuestPrefs
