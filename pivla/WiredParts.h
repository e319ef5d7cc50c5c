#pragma once
// What the parts above the runner core, made in WindowRoles.cpp, keep for the run: the run's
// session owns it (RunnerSession::wiring), so nothing of it lives at file scope. The parts are
// made in the order WindowRoles.h gives; those made for the window once it exists (the seamless auto-start
// and start host, game mode's controller) come after the parts that reach them, which check for
// them at each use.
#include <memory>

namespace pivla {
namespace seamless {
class CoherenceAutoStart;
struct SeamlessStartHost;
}

class CoherenceRunnerLinks;
class GuestCursor;
class GuestToolsInstaller;
struct GuestWindowHooks;
class ExeRunHost;
class GameModeSlot;
class SeamlessHooks;
class ToolsSlot;
struct WindowSettings;
class RunnerSession;

struct WiredParts {
  // The roles the run's window was made with (buildWindowRoles), fixed for the process.
  std::shared_ptr<const GuestWindowHooks> windowRoles;
  // The guest's cursor of a machine's window run (buildWindowRoles): the agent bridge and the
  // paravirtual display feed it, the window shows it, the pipe's "cursor" describes it.
  std::shared_ptr<GuestCursor> cursor;
  // The seamless auto-start attachSeamless made for the window, if any.
  std::shared_ptr<seamless::CoherenceAutoStart> seamlessAutoStart;
  // What attachSeamless made the window's seamless start with (the introduction is made with
  // them too); none before it ran.
  std::shared_ptr<seamless::SeamlessStartHost> seamlessStartHost;
  std::shared_ptr<const WindowSettings> seamlessStartSettings;
  // The Windows-program run host of a run without a window (game mode keeps its own).
  std::shared_ptr<ExeRunHost> runHost;
  // Game mode of a window run (makeGameMode), with the controller attachGameMode made.
  std::shared_ptr<GameModeSlot> gameMode;
  // The run's one guest tools installer (makeTools), which the window and seamless mode's
  // controller and start share; declared before the hooks, whose controller holds it.
  std::shared_ptr<GuestToolsInstaller> toolsInstaller;
  // What seamless mode's controller reaches of the run (makeSeamless); declared before the
  // hooks, whose controller holds it, so it goes after them.
  std::shared_ptr<CoherenceRunnerLinks> coherenceLinks;
  // Seamless mode's hooks and controller (makeSeamless).
  std::shared_ptr<SeamlessHooks> seamless;
  // The guest tools' shared parts (makeTools; attachTools makes it if makeTools did not).
  std::shared_ptr<ToolsSlot> tools;
};

// The session's wired parts, made on first use (main thread).
WiredParts& wiredParts(RunnerSession& session);

}  // namespace pivla
