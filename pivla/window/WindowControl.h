#pragma once
// The control pipe's window, display and application commands, carried out on the window: the
// control hooks that need a window are filled from here. Each finds its target when it runs
// (the guest window controller: the delegate of the first window whose delegate is one) and does
// nothing when the target is missing.
//
// Main thread (the pipe hops there before calling), except where a hook says otherwise.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "pivla/control/ControlHooks.h"

namespace pivla {

class DisplaySettings;
class GuestCursor;
class GuestWindowController;

namespace WindowControl {

// Fills the window entries of `hooks` (window size, view mode, capture, display quality, effects,
// full-screen scale, cursor report, application visibility, the resume warning banner, the
// suspend image's window state). `env` is the runner's environment, where the main screen's
// size looks for a display; the quality, effects and scale entries change `settings`, which
// outlives the hooks.
void install(ControlHooks& hooks, const std::map<std::string, std::string>& env, DisplaySettings& settings,
             GuestCursor& cursor);

// The main screen's size in pixels (its frame times its backing scale), for the guest's EDID.
// Nothing when no display can be asked: neither DISPLAY nor WAYLAND_DISPLAY is set in `env` and
// no Qt platform is named (QT_QPA_PLATFORM), so a headless run never starts the window system.
std::optional<std::pair<int, int>> hostMainScreenPixelSize(const std::map<std::string, std::string>& env);

// Clicks the tools overlay's hide button as a person would (a press and a release posted at its
// centre through the window system); the log line, or nothing when there is no shown overlay with a button in a window.
std::optional<std::string> clickToolsOverlayHide();

void setContentSize(int width, int height);
void setViewMode(const std::string& mode);
void setCaptured(bool captured);
void application(const std::string& action);
// The resume health check's warning as a banner over the guest (replacing an earlier one), with
// a close button.
void showResumeWarning(const std::string& message);

}  // namespace WindowControl
}  // namespace pivla
