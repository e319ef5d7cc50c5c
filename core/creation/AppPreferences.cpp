/*
 * Keeps the preferences' default values in one table and combines stored answers into the
 * decisions taken at launch and when a window closes. The constructor hands that table to the
 * store before a getter of the object can run, and clearing the warnings goes through WarningFlags
 * for one store or two.
 */
#include "core/creation/AppPreferences.h"

#include <vector>

namespace kelto {

AppPreferences::AppPreferences(std::shared_ptr<UserDefaults> defaults) : defaults_(std::move(defaults)) {
  UserDefaults::Dictionary registration = UserDefaults::Dictionary::object();
  for (const auto& [key, value] : defaultValues()) registration[key] = value;
  defaults_->registerDefaults(registration);
}

const std::map<std::string, bool>& AppPreferences::defaultValues() {
  static const std::map<std::string, bool> values = {
      {Key::showControlCenterAtLaunch, true}, {Key::showMenuBarIcon, true},
      {Key::keepPreviewOnShutdown, true},     {Key::bounceDockOnAlert, true},
      {Key::showWelcomeScreen, true},         {Key::openWindowsFilesWithKelto, false},
      {Key::showExeProgramIcons, false},
  };
  return values;
}

// One existing machine is enough to hide the welcome, even with its preference on.
bool AppPreferences::shouldShowWelcome(int64_t vmCount) const { return vmCount == 0 && showWelcomeScreen(); }

bool AppPreferences::shouldShowControlCenterAtLaunch() const {
  return showControlCenterAtLaunch() || !showMenuBarIcon();
}

// With no machine running, a visible menu bar icon still keeps the application alive.
bool AppPreferences::shouldTerminateAfterLastWindowClosed(bool hasOwnRunningVMs, bool menuBarIconVisible) {
  return !hasOwnRunningVMs && !menuBarIconVisible;
}

int AppPreferences::resetAllWarnings(const std::shared_ptr<UserDefaults>& guestDefaults) const {
  int removed = WarningFlags::reset(*defaults_);
  if (guestDefaults) removed += WarningFlags::reset(*guestDefaults);
  return removed;
}

namespace WarningFlags {

int reset(UserDefaults& defaults) {
  // Keys are collected from a snapshot first, so nothing is removed while the walk is going on.
  std::vector<std::string> keys;
  const UserDefaults::Dictionary visible = defaults.dictionaryRepresentation();
  for (const auto& item : visible.items())
    if (item.key().starts_with(prefix)) keys.push_back(item.key());
  for (const auto& key : keys) defaults.removeObjectForKey(key);
  return static_cast<int>(keys.size());
}

}  // namespace WarningFlags
}  // namespace kelto
