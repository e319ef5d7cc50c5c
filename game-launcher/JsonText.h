#pragma once
// JSON output in the layout of the platform writer the launcher's files come from: two-space
// indentation, " : " between key and value, keys in byte order, and "/" escaped as "\/".
#include <nlohmann/json.hpp>

#include <string>

namespace gamelauncher {

std::string prettySortedJSON(const nlohmann::json& value);

}  // namespace gamelauncher
