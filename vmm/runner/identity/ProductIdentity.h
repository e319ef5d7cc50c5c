#pragma once
// The product's current and former identity, the one-time copy of the user's settings from the
// former user-defaults domain, and how the helper programs find the control-center application.
#include <functional>
#include <optional>
#include <string>

#include "platform/defaults/UserDefaults.h"

namespace davoz {

namespace ProductIdentity {

inline constexpr const char* displayName = "Tavrin";
inline constexpr const char* bundleID = "com.tavrin.app";
inline constexpr const char* legacyBundleID = "com.kelto.app";
inline constexpr const char* legacyDisplayName = "kelto";

}  // namespace ProductIdentity

namespace LegacyDefaultsMigration {

// True in a domain once the migration has run for it.
inline constexpr const char* flagKey = "migratedFromKelto";

// The entries to write: the former domain's settings that the current domain does not have,
// plus the flag; nothing when the flag is already there.
std::optional<UserDefaults::Dictionary> plan(const std::optional<UserDefaults::Dictionary>& legacy,
                                             const UserDefaults::Dictionary& current);

// Copies once into `target` (whose persistent domain is `targetDomain`); the number of settings
// copied, nothing when the migration had already run.
std::optional<int> run(UserDefaults& target, const std::string& targetDomain,
                       const std::optional<UserDefaults::Dictionary>& legacy);

}  // namespace LegacyDefaultsMigration

namespace ControlAppResolver {

// The recorded path, else the application registered for the current, then for the former
// bundle identifier; only paths that exist count.
std::optional<std::string> resolve(
    const std::optional<std::string>& recorded,
    const std::function<bool(const std::string&)>& fileExists,
    const std::function<std::optional<std::string>(const std::string&)>& lookup);

}  // namespace ControlAppResolver

}  // namespace davoz
