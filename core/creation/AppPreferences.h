#pragma once
// The control center's seven on/off preferences in the user-defaults store (defaults
// registered once when the object is made; nothing cached), the two launch questions they
// answer, and the runner's do-not-show-again answers that the preferences window can clear.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/defaults/UserDefaults.h"

namespace kelto {

class AppPreferences {
 public:
  struct Key {
    static constexpr const char* showControlCenterAtLaunch = "showControlCenterAtLaunch";
    static constexpr const char* showMenuBarIcon = "showMenuBarIcon";
    static constexpr const char* keepPreviewOnShutdown = "keepPreviewOnShutdown";
    static constexpr const char* bounceDockOnAlert = "bounceDockOnAlert";
    static constexpr const char* showWelcomeScreen = "showWelcomeScreen";
    static constexpr const char* openWindowsFilesWithKelto = "openWindowsFilesWithKelto";
    static constexpr const char* showExeProgramIcons = "showExeProgramIcons";
  };

  explicit AppPreferences(std::shared_ptr<UserDefaults> defaults);

  const std::shared_ptr<UserDefaults>& defaults() const { return defaults_; }
  static const std::map<std::string, bool>& defaultValues();

  bool showControlCenterAtLaunch() const { return get(Key::showControlCenterAtLaunch); }
  void setShowControlCenterAtLaunch(bool v) { set(Key::showControlCenterAtLaunch, v); }
  bool showMenuBarIcon() const { return get(Key::showMenuBarIcon); }
  void setShowMenuBarIcon(bool v) { set(Key::showMenuBarIcon, v); }
  bool keepPreviewOnShutdown() const { return get(Key::keepPreviewOnShutdown); }
  void setKeepPreviewOnShutdown(bool v) { set(Key::keepPreviewOnShutdown, v); }
  bool bounceDockOnAlert() const { return get(Key::bounceDockOnAlert); }
  void setBounceDockOnAlert(bool v) { set(Key::bounceDockOnAlert, v); }
  bool showWelcomeScreen() const { return get(Key::showWelcomeScreen); }
  void setShowWelcomeScreen(bool v) { set(Key::showWelcomeScreen, v); }
  bool openWindowsFilesWithKelto() const { return get(Key::openWindowsFilesWithKelto); }
  void setOpenWindowsFilesWithKelto(bool v) { set(Key::openWindowsFilesWithKelto, v); }
  bool showExeProgramIcons() const { return get(Key::showExeProgramIcons); }
  void setShowExeProgramIcons(bool v) { set(Key::showExeProgramIcons, v); }

  bool shouldShowWelcome(int64_t vmCount) const;
  // Without a status item the window is the only way in.
  bool shouldShowControlCenterAtLaunch() const;
  static bool shouldTerminateAfterLastWindowClosed(bool hasOwnRunningVMs, bool menuBarIconVisible);
  // Flags removed from these defaults plus, when given, from the runner's.
  int resetAllWarnings(const std::shared_ptr<UserDefaults>& guestDefaults) const;

 private:
  bool get(const char* key) const { return defaults_->boolForKey(key); }
  void set(const char* key, bool value) { defaults_->set(value, key); }

  std::shared_ptr<UserDefaults> defaults_;
};

namespace WarningFlags {
inline constexpr const char* guestSuite = "com.kelto.pivla";
inline constexpr const char* prefix = "dontShowAgain.";
// Removes every key that starts with the prefix (case-sensitive); returns how many there were.
int reset(UserDefaults& defaults);
}  // namespace WarningFlags

}  // namespace kelto
