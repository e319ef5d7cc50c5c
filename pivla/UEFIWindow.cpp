#include "pivla/UEFIWindow.h"

#include "pivla/ExitPath.h"
#include "pivla/UEFIBoot.h"
#include "pivla/window/GuestWindowController.h"
#include "pivla/window/WindowMode.h"
#include "vmm/runner/BootSplash.h"

namespace pivla {

void runUEFIWithWindow(const std::vector<std::string>& args, const RunnerConfig& config) {
  const auto& env = config.boardEnv;
  // The entry installs the SIGTERM handling before it comes here.
  GuestWindowController::hooks().sigtermInstalled = [] { return true; };
  auto info = windowInfo(env, [](int32_t status) { finishAndExit(status); },
                         davoz::BootSplashPolicy::enabled(env, davoz::BootSplashPolicy::diskPartitioned));
  runWindowMode([args, config] { bootUEFIGuest(args, config); }, std::move(info));
}

}  // namespace pivla
