#pragma once
// The seamless-mode messages of the agent channel.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "vmm/agent/AgentMessage.h"

namespace davoz {

// The message for the seamless types ("coherence", "windows", ..., "coh-new-window"), or nothing
// for any other type. Unreadable "window-cmd", "coh-flash" and "coh-new-window" give `unknown`.
std::optional<AgentMessage> decodeCoherence(const std::string& type, const nlohmann::json& json);
// Adds the payload members of the seamless cases; nothing for other cases.
void encodeCoherence(const AgentMessage& message, nlohmann::json& into);

}  // namespace davoz
