#pragma once
// Connects the window's overlay coordinator to the runner's parts above the window: the guest
// pause, the agent bridge and the auto-pause controller (which also reads game mode and the
// seamless start). Called once before the window exists.
namespace pivla {

class RunnerSession;

void installOverlayHooks(RunnerSession& session);

}  // namespace pivla
