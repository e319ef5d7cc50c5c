#pragma once
// The control pipe's window, display and application commands, carried out on the window: the
// control hooks that need a window are filled from here. Each finds its target when it runs
// (the guest window controller: the delegate of the first window whose delegate is one) and does
// nothing when the target is missing.
//
// Main thread (the pipe hops there before calling), except where a hook says otherwise.
#include <memory>
#include <optional>
#include <string>

#include "pivla/control/ControlHooks.h"

namespace pivla {

class GuestWindowController;

namespace WindowControl {

// Fills the window entries of `hooks` (window size, view mode, capture, display quality, effects,
// full-screen scale, cursor report, application visibility, the resume warning banner, the
// suspend image's window state).
void install(ControlHooks& hooks);

void setContentSize(int width, int height);
void setViewMode(const std::string& mode);
void setCaptured(bool captured);
void application(const std::string& action);
// The resume health check's warning as a banner over the guest (replacing an earlier one), with
// a close button.
void showResumeWarning(const std::string& message);

}  // namespace WindowControl
}  // namespace pivla
