#pragma once
// What the wiring of the parts above the runner core keeps for the run: the run's session owns
// it (RunnerSession::wiring), so nothing of it lives at file scope.
#include <memory>

namespace pivla {
namespace seamless {
class CoherenceAutoStart;
}

class CoherenceRunnerLinks;
class ExeRunHost;
class GameModeSlot;
class SeamlessHooks;
class ToolsSlot;
class RunnerSession;

struct WiredParts {
  // The seamless auto-start attachSeamless made for the window, if any.
  std::shared_ptr<seamless::CoherenceAutoStart> seamlessAutoStart;
  // The Windows-program run host of a run without a window (game mode keeps its own).
  std::shared_ptr<ExeRunHost> runHost;
  // Game mode of a window run (installGameMode), with the controller attachGameMode made.
  std::shared_ptr<GameModeSlot> gameMode;
  // What seamless mode's controller reaches of the run (installSeamless); declared before the
  // hooks, whose controller holds it, so it goes after them.
  std::shared_ptr<CoherenceRunnerLinks> coherenceLinks;
  // Seamless mode's hooks and controller (installSeamless).
  std::shared_ptr<SeamlessHooks> seamless;
  // The guest tools' shared parts (installTools; attachTools makes it if installTools did not).
  std::shared_ptr<ToolsSlot> tools;
};

// The session's wired parts, made on first use (main thread).
WiredParts& wiredParts(RunnerSession& session);

}  // namespace pivla
