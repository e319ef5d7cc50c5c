#pragma once
// The parts of the run that the control pipe, suspend and the resume check reach. The run's
// session holds one and sets each part as it comes up; the pipe takes a copy when it starts
// (every part is in place by then), suspend and the resume check read the session's own when
// they act.
namespace davoz {
class PointerLayoutStore;
}

namespace pivla {

class AgentControl;
class GameControl;
class GuestPause;
class GuestServices;
class IntegrationControl;
class RunnerState;
class SeamlessControl;
class SuspendService;
class ToolsControl;
class WindowControl;

// What the window, guest and pause commands drive; a null pointer is an absent part (the command
// then does what it does without it). The pointed-to parts outlive the pipe.
struct ControlTargets {
  AgentControl* agent = nullptr;
  GuestServices* guest = nullptr;
  WindowControl* window = nullptr;
  SeamlessControl* seamless = nullptr;
  GameControl* game = nullptr;
  IntegrationControl* integration = nullptr;
  ToolsControl* tools = nullptr;
  GuestPause* pause = nullptr;
  SuspendService* suspend = nullptr;
  // The run's state: its machine's board (none: no board) and its exit.
  RunnerState* run = nullptr;
  // The guest monitor layout the pointer positions of the machine's devices map through (the
  // one the window and the agent bridge share); none: positions go to the guest unmapped.
  davoz::PointerLayoutStore* pointerLayout = nullptr;
};

}  // namespace pivla
