#pragma once
// A process environment as a map of names to values, and the lookups every settings parser
// makes on it: each program's settings module parses its own variables, but the lookup is this one.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace base {

using Environment = std::map<std::string, std::string>;

// The value of `name`, or nothing when it is not set.
inline const std::string* envFind(const Environment& env, std::string_view name) {
  auto it = env.find(std::string(name));
  return it == env.end() ? nullptr : &it->second;
}

// The value of `name` as C text for the parsers that take one, or nullptr when it is not set.
inline const char* envText(const Environment& env, std::string_view name) {
  const std::string* value = envFind(env, name);
  return value ? value->c_str() : nullptr;
}

inline std::optional<std::string> envValue(const Environment& env, std::string_view name) {
  const std::string* value = envFind(env, name);
  return value ? std::optional<std::string>(*value) : std::nullopt;
}

// Whether `name` is set to exactly `value`.
inline bool envIs(const Environment& env, std::string_view name, std::string_view value) {
  const std::string* v = envFind(env, name);
  return v && *v == value;
}

}  // namespace base
