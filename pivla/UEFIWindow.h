#pragma once
// The "uefi" mode with a window (HV_WINDOW=1): the machine is built and run on a boot thread
// while the main thread shows the guest in a window.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pivla/settings/RunnerConfig.h"

namespace pivla {

class RunnerSession;
class UIDemo;
class WindowMode;
class WindowControl;

// The configuration the window mode's board is built from: the game devices added, and with
// HV_EDID_NATIVE absent, the host screen's native size (asked through the window's control, so
// after the window's roles are built; none: no window to ask).
RunnerConfig windowBootConfig(const RunnerConfig& config, const WindowControl* window);

// The window's parts wired, then `window` runs the boot thread and the window; never returns.
[[noreturn]] void runUEFIWithWindow(RunnerSession& session, WindowMode& window);

// HV_UI_DEMO: the VM window with no machine behind it, showing the mode's piece of chrome. The
// window's roles and the parts above it (pause, tools, seamless mode) are built as for a VM run,
// then the demonstration starts with the request's mode, window settings and environment.
std::shared_ptr<UIDemo> startUIDemo(RunnerSession& session, const UIDemoRequest& request);
// startUIDemo, then the application loop.
[[noreturn]] void runUIDemo(RunnerSession& session, const UIDemoRequest& request);

}  // namespace pivla
