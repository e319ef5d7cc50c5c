#include "pivla/UEFIWindow.h"

#include "pivla/ExitPath.h"
#include "pivla/UEFIBoot.h"
#include "pivla/WindowOverlayHooks.h"
#include "pivla/agent/GuestAgentBridge.h"
#include "pivla/control/GuestPause.h"
#include "pivla/window/GuestWindowController.h"
#include "pivla/window/WindowMode.h"
#include "vmm/agent/AgentHostSession.h"
#include "vmm/runner/BootSplash.h"

namespace pivla {

void runUEFIWithWindow(const std::vector<std::string>& args, const RunnerConfig& config) {
  const auto& env = config.boardEnv;
  // The entry installs the SIGTERM handling before it comes here.
  GuestWindowHooks& hooks = GuestWindowController::hooks();
  hooks.sigtermInstalled = [] { return true; };
  // The pause menu item and the paused overlay's resume button act on the process's guest pause.
  hooks.paused = [] { return GuestPause::shared().isPaused(); };
  hooks.togglePause = [] {
    GuestPause& pause = GuestPause::shared();
    pause.setPaused(!pause.isPaused(), GuestPause::Reason::user);
  };
  installOverlayHooks();
  hooks.agentVersion = []() -> std::optional<int> {
    auto bridge = GuestAgentBridge::shared();
    if (!bridge) return std::nullopt;
    auto v = bridge->session()->guestVersion();
    if (!v) return std::nullopt;
    return static_cast<int>(*v);
  };
  auto info = windowInfo(env, [](int32_t status) { finishAndExit(status); },
                         davoz::BootSplashPolicy::enabled(env, davoz::BootSplashPolicy::diskPartitioned));
  runWindowMode([args, config] { bootUEFIGuest(args, config); }, std::move(info));
}

}  // namespace pivla
