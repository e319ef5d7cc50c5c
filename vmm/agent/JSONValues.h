#pragma once
// Readers for members of agent-channel JSON objects. The protocol's message families grew at
// different times and read numbers by slightly different rules; each rule has one function here
// so that a codec names the rule it follows instead of re-implementing it.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace davoz::agentjson {

using Json = nlohmann::json;

// The member `key` of an object, or null when the object lacks it (or is not an object).
const Json* member(const Json& object, const char* key);

// Any JSON number or boolean, truncated toward zero. Non-finite values and values outside the
// signed 64-bit range count as missing (a guest may send 1e300).
std::optional<int64_t> looseInt(const Json& object, const char* key);
// Any JSON number or boolean; non-zero is true.
std::optional<bool> looseBool(const Json& object, const char* key);
// A JSON string.
std::optional<std::string> string(const Json& object, const char* key);

// A number that is not a boolean; fractions or exponents only for whole values in the signed
// 64-bit range.
std::optional<int64_t> wholeInt(const Json& object, const char* key);

// A finite number whose magnitude is below 9e15 (or at most 9e15 when `inclusive`), truncated
// toward zero. `allowBool` decides whether true and false count as 1 and 0.
std::optional<int64_t> boundedInt(const Json& value, bool allowBool, bool inclusive = false);
std::optional<int64_t> boundedInt(const Json& object, const char* key, bool allowBool,
                                  bool inclusive = false);

// JSON true/false, or the numbers 1 and 0; anything else counts as missing.
std::optional<bool> zeroOneBool(const Json& object, const char* key);

// A strict JSON boolean.
std::optional<bool> flag(const Json& object, const char* key);

}  // namespace davoz::agentjson
