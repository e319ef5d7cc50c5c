/*
 * Copies settings once from a former defaults domain into the current one, and picks the first
 * existing path for the control application. The function plan only computes the entries; run
 * reads the target domain, passes it to plan and writes what comes back.
 */
#include "vmm/runner/identity/ProductIdentity.h"

namespace davoz {

namespace LegacyDefaultsMigration {

std::optional<UserDefaults::Dictionary> plan(const std::optional<UserDefaults::Dictionary>& legacy,
                                             const UserDefaults::Dictionary& current) {
  // Presence counts, not the value: a flag stored as false also stops the copy.
  if (current.is_object() && current.contains(flagKey)) return std::nullopt;
  UserDefaults::Dictionary result = UserDefaults::Dictionary::object();
  if (legacy && legacy->is_object()) {
    for (const auto& [key, value] : legacy->items()) {
      // Settings made under the new identity win.
      if (key == flagKey || (current.is_object() && current.contains(key))) continue;
      result[key] = value;
    }
  }
  result[flagKey] = true;
  return result;
}

std::optional<int> run(UserDefaults& target, const std::string& targetDomain,
                       const std::optional<UserDefaults::Dictionary>& legacy) {
  auto current =
      target.persistentDomainForName(targetDomain).value_or(UserDefaults::Dictionary::object());
  auto entries = plan(legacy, current);
  if (!entries) return std::nullopt;
  for (const auto& [key, value] : entries->items())
    if (key != flagKey) target.set(value, key);
  // The flag goes last, so a run that ends earlier is repeated, and plan then skips the keys
  // already written.
  target.set(true, flagKey);
  // The flag is always among the entries but is no copied setting, hence the minus one.
  return static_cast<int>(entries->size()) - 1;
}

}  // namespace LegacyDefaultsMigration

std::optional<std::string> ControlAppResolver::resolve(
    const std::optional<std::string>& recorded,
    const std::function<bool(const std::string&)>& fileExists,
    const std::function<std::optional<std::string>(const std::string&)>& lookup) {
  if (recorded && fileExists(*recorded)) return recorded;
  for (const char* id : {ProductIdentity::bundleID, ProductIdentity::legacyBundleID}) {
    // A registered path that does not exist passes the turn to the next identifier.
    if (auto path = lookup(id); path && fileExists(*path)) return path;
  }
  return std::nullopt;
}

}  // namespace davoz
