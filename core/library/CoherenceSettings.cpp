/*
 * Converts the coherence settings between JSON, their enum names and the environment variables
 * derived from them, and clears the stored state of the intro. Reading is lenient: inside an
 * object, a missing or unusable value leaves the default in place, so one bad entry does not cost
 * the user the others. The environment is split into four maps that callers can request
 * separately. The reset at the end works on the user defaults and shares no state with the
 * settings.
 */
#include "core/library/CoherenceSettings.h"

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/library/JSONValues.h"
#include "platform/defaults/UserDefaults.h"

namespace kelto {
namespace {

const char* flag(bool on) { return on ? "1" : "0"; }

// Applied both on reading JSON and on writing the environment, because the field can also be set
// directly in between: 0 becomes 1 and 900 becomes 50.
int64_t clampFailures(int64_t n) { return std::clamp<int64_t>(n, 1, 50); }

// "0" when off; "1" when on everywhere; "coherence" when on only in seamless mode.
std::string scoped(bool on, CoherenceSettings::GuestIntegrationScope scope) {
  // Off wins over the scope, so a disabled feature gives "0" even when the scope is always.
  if (!on) return "0";
  return scope == CoherenceSettings::GuestIntegrationScope::always ? "1" : "coherence";
}

}  // namespace

std::string CoherenceSettings::toString(GuestIntegrationScope s) {
  return s == GuestIntegrationScope::always ? "always" : "coherenceOnly";
}

// The names must match exactly, case included, and must stay in step with toString, or saved
// settings would fall back to the default on the next load.
std::optional<CoherenceSettings::GuestIntegrationScope> CoherenceSettings::parseGuestIntegrationScope(
    std::string_view raw) {
  if (raw == "coherenceOnly") return GuestIntegrationScope::coherenceOnly;
  if (raw == "always") return GuestIntegrationScope::always;
  return std::nullopt;
}

std::string CoherenceSettings::toString(CursorStyle s) { return s == CursorStyle::windows ? "windows" : "mac"; }

std::optional<CoherenceSettings::CursorStyle> CoherenceSettings::parseCursorStyle(std::string_view raw) {
  if (raw == "mac") return CursorStyle::mac;
  if (raw == "windows") return CursorStyle::windows;
  return std::nullopt;
}

const std::vector<CoherenceSettings::GuestIntegrationScope>& CoherenceSettings::allGuestIntegrationScopes() {
  static const std::vector<GuestIntegrationScope> all{GuestIntegrationScope::coherenceOnly,
                                                      GuestIntegrationScope::always};
  return all;
}

const std::vector<CoherenceSettings::CursorStyle>& CoherenceSettings::allCursorStyles() {
  static const std::vector<CursorStyle> all{CursorStyle::mac, CursorStyle::windows};
  return all;
}

CoherenceSettings CoherenceSettings::fromJSON(const nlohmann::json& value) {
  // The only input that throws; an empty object is valid and gives the defaults.
  if (!value.is_object()) throw std::invalid_argument("coherence: not an object");
  CoherenceSettings s;
  // Overwrites the field only when the key exists and jsonvalue::boolean accepts its value. The
  // fields start with the defaults of a new CoherenceSettings.
  auto readBool = [&](const char* key, bool& field) {
    auto it = value.find(key);
    if (it == value.end()) return;
    if (auto b = jsonvalue::boolean(*it)) field = *b;
  };
  readBool("showTaskbar", s.showTaskbar);
  readBool("trayInMenuBar", s.trayInMenuBar);
  readBool("autoFullscreen", s.autoFullscreen);
  readBool("windowShadow", s.windowShadow);
  readBool("windowBorder", s.windowBorder);
  readBool("animation", s.animation);
  readBool("dockAppIcons", s.dockAppIcons);
  readBool("groupDockWindows", s.groupDockWindows);
  readBool("bounceOnFlash", s.bounceOnFlash);
  readBool("reserveMacBars", s.reserveMacBars);
  if (auto it = value.find("maxStartFailures"); it != value.end())
    if (auto n = jsonvalue::integer(*it)) s.maxStartFailures = *n;
  // Runs even when the key was absent, so the result is within 1 to 50 in every case.
  s.maxStartFailures = clampFailures(s.maxStartFailures);
  readBool("guestNotifications", s.guestNotifications);
  if (auto it = value.find("guestIntegrationScope"); it != value.end())
    if (auto raw = jsonvalue::string(*it))
      if (auto scope = parseGuestIntegrationScope(*raw)) s.guestIntegrationScope = *scope;
  readBool("macAppShims", s.macAppShims);
  if (auto it = value.find("cursorStyle"); it != value.end())
    if (auto raw = jsonvalue::string(*it))
      if (auto style = parseCursorStyle(*raw)) s.cursorStyle = *style;
  return s;
}

// Uses the same keys as fromJSON, so a new setting has to be added in both. maxStartFailures is
// written as it stands, without clamping; fromJSON limits it on the way back in.
nlohmann::json CoherenceSettings::toJSON() const {
  return nlohmann::json{
      {"showTaskbar", showTaskbar},
      {"trayInMenuBar", trayInMenuBar},
      {"autoFullscreen", autoFullscreen},
      {"windowShadow", windowShadow},
      {"windowBorder", windowBorder},
      {"animation", animation},
      {"dockAppIcons", dockAppIcons},
      {"groupDockWindows", groupDockWindows},
      {"bounceOnFlash", bounceOnFlash},
      {"reserveMacBars", reserveMacBars},
      {"maxStartFailures", maxStartFailures},
      {"guestNotifications", guestNotifications},
      {"guestIntegrationScope", toString(guestIntegrationScope)},
      {"macAppShims", macAppShims},
      {"cursorStyle", toString(cursorStyle)},
  };
}

std::map<std::string, std::string> CoherenceSettings::environment() const {
  return {
      {Key::showTaskbar, flag(showTaskbar)},
      {Key::trayInMenuBar, flag(trayInMenuBar)},
      {Key::autoFullscreen, flag(autoFullscreen)},
      {Key::windowShadow, flag(windowShadow)},
      {Key::windowBorder, flag(windowBorder)},
      {Key::animation, flag(animation)},
      {Key::dockAppIcons, flag(dockAppIcons)},
      {Key::groupDockWindows, flag(groupDockWindows)},
      {Key::bounceOnFlash, flag(bounceOnFlash)},
      {Key::reserveMacBars, flag(reserveMacBars)},
      {Key::maxStartFailures, std::to_string(clampFailures(maxStartFailures))},
  };
}

// trayInMenuBar feeds two maps: a plain flag in environment() and, here, a value that also carries
// the scope. With it on and the scope coherenceOnly, the first says "1" and this one "coherence".
std::map<std::string, std::string> CoherenceSettings::guestIntegrationEnvironment() const {
  return {
      {GuestKey::notifications, scoped(guestNotifications, guestIntegrationScope)},
      {GuestKey::systray, scoped(trayInMenuBar, guestIntegrationScope)},
  };
}

std::map<std::string, std::string> CoherenceSettings::appShimsEnvironment() const {
  return {{appShimsKey, flag(macAppShims)}};
}

std::map<std::string, std::string> CoherenceSettings::cursorEnvironment() const {
  return {{cursorStyleKey, cursorStyle == CursorStyle::windows ? "windows" : "mac"}};
}

namespace CoherenceIntroReset {

// Presence counts, not the value: a dismissed flag stored as false is still state that reset()
// would remove.
bool hasState(const UserDefaults* defaults) {
  if (!defaults) return false;
  return defaults->objectForKey(dismissedKey).has_value() || defaults->objectForKey(shownCountKey).has_value();
}

// Returns whether there was anything to remove, so a second call in a row gives false. A null
// store also gives false.
bool reset(UserDefaults* defaults) {
  if (!defaults) return false;
  // One step under the store's lock: a runner reading the suite never sees one flag without the
  // other.
  bool had = false;
  defaults->store()->update(defaults->domainName(), [&](std::optional<defaults::Dictionary>& domain) {
    if (!domain) return;
    // Has to be worked out before the erases, which would make it false every time.
    had = domain->count(dismissedKey) > 0 || domain->count(shownCountKey) > 0;
    domain->erase(dismissedKey);
    domain->erase(shownCountKey);
    // Drops a domain that has become empty instead of keeping an empty dictionary; other keys in
    // it keep it alive.
    if (domain->empty()) domain.reset();
  });
  return had;
}

}  // namespace CoherenceIntroReset

}  // namespace kelto
