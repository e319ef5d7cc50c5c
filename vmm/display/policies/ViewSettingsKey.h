#pragma once
// The key under which per-VM view settings are stored in user defaults.
#include <map>
#include <optional>
#include <string>

namespace davoz {

using Environment = std::map<std::string, std::string>;

namespace ViewSettingsKey {

inline constexpr const char* legacyDefault = "DAVoz Guest";

// The first non-empty of HV_BUNDLE and HV_NAME; else "disk:" and the standardised HV_DISK path;
// else `legacyDefault`.
std::string make(const Environment& env);
// `legacyDefault` for a "disk:" key, where settings of the time before per-VM keys may live.
std::optional<std::string> legacyViewModeFallback(const std::string& key);

// A path with a leading "~" or "~user" expanded and ".", ".." and repeated or trailing "/"
// removed; relative paths stay relative ("" and "a/.." give ".").
std::string standardizedPath(const std::string& path);

}  // namespace ViewSettingsKey

}  // namespace davoz
