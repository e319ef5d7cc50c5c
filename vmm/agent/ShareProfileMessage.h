#pragma once
// The "share-profile" message telling the guest agent which profile folders to redirect into the
// "Home" share. Built here, above the shared-folder configuration it reads.
#include "vmm/agent/AgentMessage.h"
#include "vmm/sharedfs/ShareSpec.h"

namespace davoz {

AgentMessage::ShareProfile shareProfileMessage(const SharedProfileConfig& config);

}  // namespace davoz
