#pragma once
// Per-VM seamless-mode settings, stored in the configuration under "coherence" and handed to the
// runner as HV_COHERENCE_*, HV_GUEST_*, HV_APP_SHIMS and HV_CURSOR_STYLE.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vmm/seamless/CoherenceOptions.h"

class UserDefaults;

namespace kelto {

struct CoherenceSettings {
  enum class GuestIntegrationScope { coherenceOnly, always };
  enum class CursorStyle { mac, windows };

  static std::string toString(GuestIntegrationScope s);
  static std::optional<GuestIntegrationScope> parseGuestIntegrationScope(std::string_view raw);
  static std::string toString(CursorStyle s);
  static std::optional<CursorStyle> parseCursorStyle(std::string_view raw);
  static const std::vector<GuestIntegrationScope>& allGuestIntegrationScopes();
  static const std::vector<CursorStyle>& allCursorStyles();

  // The runner reads the same variables.
  using Key = davoz::CoherenceOptions::Key;
  struct GuestKey {
    static constexpr const char* notifications = "HV_GUEST_NOTIFICATIONS";
    static constexpr const char* systray = "HV_GUEST_SYSTRAY";
  };
  static constexpr const char* appShimsKey = "HV_APP_SHIMS";
  static constexpr const char* cursorStyleKey = "HV_CURSOR_STYLE";
  static constexpr int64_t defaultMaxStartFailures = 3;

  bool showTaskbar = false;
  bool trayInMenuBar = true;
  bool autoFullscreen = true;
  bool windowShadow = true;
  bool windowBorder = false;
  bool animation = true;
  bool dockAppIcons = true;
  bool groupDockWindows = true;
  bool bounceOnFlash = true;
  bool reserveMacBars = true;
  int64_t maxStartFailures = defaultMaxStartFailures;
  bool guestNotifications = true;
  GuestIntegrationScope guestIntegrationScope = GuestIntegrationScope::coherenceOnly;
  bool macAppShims = false;
  CursorStyle cursorStyle = CursorStyle::mac;

  // Each of the 15 keys on its own: absent, null or unreadable gives that field's default.
  // Throws std::invalid_argument only when the value is not an object.
  static CoherenceSettings fromJSON(const nlohmann::json& value);
  nlohmann::json toJSON() const;

  std::map<std::string, std::string> environment() const;
  std::map<std::string, std::string> guestIntegrationEnvironment() const;
  std::map<std::string, std::string> appShimsEnvironment() const;
  std::map<std::string, std::string> cursorEnvironment() const;

  bool operator==(const CoherenceSettings&) const = default;
};

// Clears the runner's flags that keep the seamless-mode introduction from showing, so it shows at
// the next entry into seamless mode. The caller opens the suite and passes it (or nothing).
namespace CoherenceIntroReset {
inline constexpr const char* suite = "com.kelto.pivla";
inline constexpr const char* dismissedKey = "dontShowAgain.coherenceIntro";
inline constexpr const char* shownCountKey = "dontShowAgain.coherenceIntro.shownCount";
// Whether either flag holds any value.
bool hasState(const UserDefaults* defaults);
// Removes both flags; answers whether anything was set before.
bool reset(UserDefaults* defaults);
}  // namespace CoherenceIntroReset

}  // namespace kelto
