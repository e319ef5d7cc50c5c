#pragma once
// The window choices remembered across runs in the runner's user defaults: the view mode of
// each VM (under its view-settings key), whether seamless mode was in use, and whether the
// toolbar, the status bar and the Mac shortcut remapping are on.
#include <optional>
#include <string>

namespace pivla::GuestPrefs {

enum class ViewMode { actual, fit, full };
std::string toString(ViewMode mode);
// Exactly "actual", "fit" or "full".
std::optional<ViewMode> parseViewMode(const std::string& text);

std::optional<ViewMode> viewMode(const std::string& key);
void setViewMode(ViewMode mode, const std::string& key);

// "pivla.viewMode." + key + ".coherence"; absent: false.
bool rememberedCoherence(const std::string& key);
void setRememberedCoherence(bool on, const std::string& key);

// The mode the VM window starts in: the saved one, full screen for HV_START_VIEW "fullScreen",
// and never full screen when the window opens for seamless mode or as a window.
ViewMode initialViewMode(ViewMode saved, const std::optional<std::string>& startView, bool rememberedCoherence);

// Absent or not a Boolean: on.
bool toolbarShown();
bool statusBar();
bool macShortcuts();
void setMacShortcuts(bool on);
void setToolbarShown(bool on);
void setStatusBar(bool on);

}  // namespace pivla::GuestPrefs
