// The guest tools in the runner: the control pipe's "tools install/status", the overlay
// coordinator's tools banner, updater and install overlay, the keyboard installer's USB
// controller, and the window's "install tools" entry.
#include "pivla/RunnerWiring.h"
#include "pivla/control/AgentLink.h"
#include "pivla/session/RunnerSession.h"
#include "pivla/integration/IntegrationHooks.h"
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
      [&integration = integrationOf(session)](const davoz::GuestToast& toast) {
        auto integrations = integration.integrations();
        if (integrations && integrations->notifications()) integrations->notifications()->post(toast);
      },
      [exec = session.guestExec()](const std::string& command, const std::string& shell, int64_t timeoutMs,
                                   ToolsUpdater::ExecCompletion completion) {
        exec->runInternal(command, shell, timeoutMs, std::move(completion));
      },
      &session.agentBridge());
  ToolsBannerController::usbProvider() = [&devices = session.bootHandOver()] { return devices.usb; };
  session.windowHooks().startToolsInstall = [agent = &session.agentBridge()] {
    if (auto c = DisplaySettings::guestWindowController()) startToolsInstall(*c, agent);
  };
}

void attachTools(RunnerSession& session, const std::shared_ptr<GuestWindowController>& controller) {
  std::weak_ptr<GuestWindowController> weak = controller;
  controller->setActionHandler("installGuestTools:", [weak, agent = &session.agentBridge()](ui::NSObject*) {
    if (auto c = weak.lock()) startToolsInstall(*c, agent);
  });
}

}  // namespace pivla
