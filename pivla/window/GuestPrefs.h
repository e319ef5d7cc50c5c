#pragma once
// The window choices remembered across runs in the runner's user defaults: the view mode of
// each VM (under its view-settings key) and whether the toolbar, the status bar and the Mac
// shortcut remapping are on.
#include <optional>
#include <string>

namespace pivla::GuestPrefs {

enum class ViewMode { actual, fit, full };
std::string toString(ViewMode mode);
// Exactly "actual", "fit" or "full".
std::optional<ViewMode> parseViewMode(const std::string& text);

std::optional<ViewMode> viewMode(const std::string& key);
void setViewMode(ViewMode mode, const std::string& key);

// Absent or not a Boolean: on.
bool toolbarShown();
bool statusBar();
bool macShortcuts();
void setMacShortcuts(bool on);
void setToolbarShown(bool on);
void setStatusBar(bool on);

}  // namespace pivla::GuestPrefs
