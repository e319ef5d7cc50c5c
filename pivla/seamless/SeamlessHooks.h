#pragma once
// Wires seamless mode into the runner: the window controller's seamless hooks (active, start,
// stop) and the control FIFO's "coh" sub-commands reach one CoherenceController, created on
// first use for the window controller that `windowController` returns.
//
// Main thread only; call once at runner start, before the control FIFO starts.
#include <functional>
#include <memory>

#include "pivla/seamless/CoherenceController.h"

namespace pivla {

class SeamlessControl;
struct GuestWindowHooks;

// `windowController`: the runner's window controller, or none before the window exists (the
// hooks then do nothing). `services`: what the controller needs of the runner. Returns the
// control pipe's "coh" commands.
std::shared_ptr<SeamlessControl> installSeamlessHooks(
    std::function<std::shared_ptr<GuestWindowController>()> windowController, GuestWindowHooks& window,
    CoherenceController::Services services);

// The controller made by the hooks, made now when the window exists; none without a window.
std::shared_ptr<CoherenceController> seamlessController();

}  // namespace pivla
