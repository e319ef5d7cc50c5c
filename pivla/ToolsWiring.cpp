// The guest tools in the runner: the control pipe's "tools install/status", the overlay
// coordinator's tools banner, updater and install overlay, the keyboard installer's USB
// controller, and the window's "install tools" entry.
#include "pivla/RunnerWiring.h"
#include "pivla/control/AgentLink.h"
#include "pivla/session/RunnerSession.h"
#include "pivla/integration/GuestIntegrations.h"
#include "pivla/tools/ToolsBanner.h"
#include "pivla/tools/ToolsHooks.h"
#include "pivla/tools/ToolsWindow.h"
#include "pivla/window/DisplaySettings.h"
#include "pivla/window/GuestWindowController.h"
#include "pivla/window/WindowMode.h"

namespace pivla {

void installTools(RunnerSession& session) {
  session.setToolsControl(makeToolsControl([&session] {
    AgentLink* agent = session.agentLink();
    return agent && agent->ready();
  }));
  // The updater's final word goes out as the guest notifications' toast, once they exist.
  installToolsWindowFactories(
      session.windowHooks(),
      [](const davoz::GuestToast& toast) {
        auto integrations = GuestIntegrations::shared();
        if (integrations && integrations->notifications()) integrations->notifications()->post(toast);
      },
      [exec = session.guestExec()](const std::string& command, const std::string& shell, int64_t timeoutMs,
                                   ToolsUpdater::ExecCompletion completion) {
        exec->runInternal(command, shell, timeoutMs, std::move(completion));
      });
  ToolsBannerController::usbProvider() = [] { return bootHandOver().usb; };
  session.windowHooks().startToolsInstall = [] {
    if (auto c = DisplaySettings::guestWindowController()) startToolsInstall(*c);
  };
}

void attachTools(const std::shared_ptr<GuestWindowController>& controller) {
  std::weak_ptr<GuestWindowController> weak = controller;
  controller->setActionHandler("installGuestTools:", [weak](ui::NSObject*) {
    if (auto c = weak.lock()) startToolsInstall(*c);
  });
}

}  // namespace pivla
