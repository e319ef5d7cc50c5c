/*
 * Keeps the window's preferences in the standard user defaults: view mode and remembered coherence
 * under a caller's key, the bars and shortcuts once for all. Reads check the stored type, so a
 * missing or mistyped entry counts as unset. initialViewMode() stores nothing and only combines
 * such values into the mode to open with.
 */
#include "pivla/window/GuestPrefs.h"

#include "platform/defaults/UserDefaults.h"
#include "vmm/display/policies/ViewSettingsKey.h"
#include "vmm/seamless/CoherenceStartup.h"

namespace pivla::GuestPrefs {

namespace {

const std::string kViewMode = "pivla.viewMode.";

// An unset switch reads as true, so the toolbar, status bar and shortcuts are on until someone
// turns them off.
bool readBool(const std::string& key) {
  auto value = UserDefaults::standard()->objectForKey(key);
  if (!value || !value->is_boolean()) return true;
  return value->get<bool>();
}

std::optional<ViewMode> storedMode(const std::string& key) {
  auto value = UserDefaults::standard()->objectForKey(kViewMode + key);
  if (!value || !value->is_string()) return std::nullopt;
  return parseViewMode(value->get<std::string>());
}

}  // namespace

std::string toString(ViewMode mode) {
  switch (mode) {
    case ViewMode::actual: return "actual";
    case ViewMode::fit: return "fit";
    case ViewMode::full: return "full";
  }
  return "fit";
}

std::optional<ViewMode> parseViewMode(const std::string& text) {
  if (text == "actual") return ViewMode::actual;
  if (text == "fit") return ViewMode::fit;
  if (text == "full") return ViewMode::full;
  return std::nullopt;
}

std::optional<ViewMode> viewMode(const std::string& key) {
  if (auto mode = storedMode(key)) return mode;
  // Asked only when the current key holds no valid mode. setViewMode() writes the current key
  // alone, so the older entry loses its effect after the first save.
  if (auto older = davoz::ViewSettingsKey::legacyViewModeFallback(key)) return storedMode(*older);
  return std::nullopt;
}

void setViewMode(ViewMode mode, const std::string& key) {
  UserDefaults::standard()->set(toString(mode), kViewMode + key);
}

bool toolbarShown() { return readBool("pivla.toolbarShown"); }
bool statusBar() { return readBool("pivla.statusBar"); }
bool macShortcuts() { return readBool("pivla.macShortcuts"); }
void setMacShortcuts(bool on) { UserDefaults::standard()->set(on, "pivla.macShortcuts"); }
void setToolbarShown(bool on) { UserDefaults::standard()->set(on, "pivla.toolbarShown"); }
void setStatusBar(bool on) { UserDefaults::standard()->set(on, "pivla.statusBar"); }

bool rememberedCoherence(const std::string& key) {
  // Unlike readBool(), unset means false here.
  auto value = UserDefaults::standard()->objectForKey(kViewMode + key + ".coherence");
  return value && value->is_boolean() && value->get<bool>();
}

void setRememberedCoherence(bool on, const std::string& key) {
  UserDefaults::standard()->set(on, kViewMode + key + ".coherence");
}

ViewMode initialViewMode(ViewMode saved, const std::optional<std::string>& startView, bool remembered) {
  // Neither coherence nor a plain window may open in full screen, so a saved full becomes fit
  // while actual stays actual. This test comes first, so wanted coherence also wins over a start
  // view of fullScreen.
  if (davoz::CoherenceStartup::wanted(startView, remembered) || startView == std::optional<std::string>("window"))
    return saved == ViewMode::full ? ViewMode::fit : saved;
  if (startView == std::optional<std::string>("fullScreen")) return ViewMode::full;
  return saved;
}

}  // namespace pivla::GuestPrefs
