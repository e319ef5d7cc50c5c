#pragma once
// What closing the VM window does (HV_ON_CLOSE): ask first, shut the guest down through the
// runner's SIGTERM handling, stop at once, or hide the application and keep the VM running.
#include <optional>
#include <string>

namespace pivla {

enum class WindowCloseAction { ask, shutdown, forceStop, keepRunning };

// The setting's text; absent or any other text asks.
WindowCloseAction parseWindowCloseAction(const std::optional<std::string>& text);

}  // namespace pivla
