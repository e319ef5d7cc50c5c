#pragma once
// The key under which per-VM view settings are stored in user defaults.
#include <optional>
#include <string>

namespace davoz {

namespace ViewSettingsKey {

inline constexpr const char* legacyDefault = "DAVoz Guest";

// The first non-empty of `bundle` and `name` (HV_BUNDLE, HV_NAME); else "disk:" and the
// standardised `disk` path (HV_DISK); else `legacyDefault`.
std::string make(const std::optional<std::string>& bundle, const std::optional<std::string>& name,
                 const std::optional<std::string>& disk);
// `legacyDefault` for a "disk:" key, where settings of the time before per-VM keys may live.
std::optional<std::string> legacyViewModeFallback(const std::string& key);

// A path with a leading "~" or "~user" expanded and ".", ".." and repeated or trailing "/"
// removed; relative paths stay relative ("" and "a/.." give ".").
std::string standardizedPath(const std::string& path);

}  // namespace ViewSettingsKey

}  // namespace davoz
