#pragma once
// Strict readers for the JSON files this folder exchanges between processes: a required key must
// be present with the right type; an optional one may also be missing or null. Each answers an
// outer nothing for a key that is present with the wrong type.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace davoz::jsonfields {

using Json = nlohmann::json;

std::optional<std::string> requiredString(const Json& j, const char* key);
std::optional<bool> requiredBool(const Json& j, const char* key);
// Any finite JSON number.
std::optional<double> requiredNumber(const Json& j, const char* key);
// A JSON integer, or a whole floating-point number, within [min, max].
std::optional<int64_t> requiredInt(const Json& j, const char* key, int64_t min, int64_t max);
std::optional<std::vector<std::string>> requiredStrings(const Json& j, const char* key);

std::optional<std::optional<std::string>> optionalString(const Json& j, const char* key);
std::optional<std::optional<bool>> optionalBool(const Json& j, const char* key);
std::optional<std::optional<double>> optionalNumber(const Json& j, const char* key);
std::optional<std::optional<std::vector<std::string>>> optionalStrings(const Json& j, const char* key);

}  // namespace davoz::jsonfields
