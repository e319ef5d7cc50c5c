#pragma once
// The start view of a VM: whether the runner enters seamless mode by itself at launch, in which
// view mode the VM window starts, and the per-VM flag that remembers whether seamless mode was
// in use (for the start view "last").
#include <map>
#include <optional>
#include <string>

#include "pivla/window/GuestPrefs.h"

namespace pivla::GuestPrefs {

using Environment = std::map<std::string, std::string>;

// "pivla.viewMode." + key + ".coherence" in the runner's standard user defaults; absent: false.
bool rememberedCoherence(const std::string& key);
void setRememberedCoherence(bool on, const std::string& key);

// Whether seamless mode is wanted (HV_START_VIEW, else the remembered flag) and the guest can
// have it (not a Linux guest, an agent channel: `agentBridge` and HV_AGENT not "0"). A wish
// the guest cannot meet is logged once on standard error.
bool seamlessStartWanted(const std::string& key, const Environment& environment, bool agentBridge);

ViewMode initialViewMode(ViewMode saved, const std::optional<std::string>& startView,
                         bool rememberedCoherence);

}  // namespace pivla::GuestPrefs
