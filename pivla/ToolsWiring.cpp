// The guest tools in the runner: the control pipe's "tools install/status", the overlay
// coordinator's tools banner, updater and install overlay, the keyboard installer's USB
// controller, and the window's "install tools" entry.
#include "pivla/RunnerWiring.h"
#include "pivla/WiredParts.h"
#include "pivla/control/AgentControl.h"
#include "pivla/session/RunnerSession.h"
#include "pivla/integration/IntegrationHooks.h"
#include "pivla/tools/ToolsBanner.h"
#include "pivla/tools/ToolsHooks.h"
#include "pivla/tools/ToolsWindow.h"
#include "pivla/window/DisplaySettings.h"
#include "pivla/window/GuestWindowController.h"
#include "pivla/window/WindowMode.h"

namespace pivla {

// The window's "install tools" entries and seamless mode's banners start the installation on the
// run's window, over the run's tools; a run without them has an installer that does nothing.
class RunnerToolsInstaller final : public GuestToolsInstaller {
 public:
  // `tools`: the run's tools (none: the run has none).
  RunnerToolsInstaller(const AgentBridgeSlot& agent, std::shared_ptr<ToolsSlot> tools)
      : tools_(std::move(tools)), agent_(agent) {}
  void startInstall() override {
    if (!tools_) return;
    if (auto c = DisplaySettings::guestWindowController()) startToolsInstall(*c, *tools_, &agent_);
  }

 private:
  std::shared_ptr<ToolsSlot> tools_;
  const AgentBridgeSlot& agent_;
};

std::shared_ptr<GuestToolsInstaller> toolsInstallerOf(RunnerSession& session) {
  auto& installer = wiredParts(session).toolsInstaller;
  // A run whose start made no tools (installTools makes the installer with them).
  if (!installer) installer = std::make_shared<RunnerToolsInstaller>(session.agentBridge(), nullptr);
  return installer;
}

void installTools(RunnerSession& session, GuestWindowHooks& roles) {
  auto& tools = wiredParts(session).tools;
  tools = std::make_shared<ToolsSlot>([&devices = session.bootHandOver()] { return devices.usb; });
  session.setToolsControl(makeToolsControl(tools, [&session] {
    AgentControl* agent = session.agentControl();
    return agent && agent->ready();
  }));
  // The updater's final word goes out as the guest notifications' toast, once they exist.
  installToolsWindowFactories(roles, tools, &integrationOf(session), session.guestExec(),
                              &session.agentBridge());
  auto installer = std::make_shared<RunnerToolsInstaller>(session.agentBridge(), tools);
  wiredParts(session).toolsInstaller = installer;
  roles.tools = installer;
}

void attachTools(RunnerSession& session, const std::shared_ptr<GuestWindowController>& controller) {
  std::weak_ptr<GuestWindowController> weak = controller;
  auto& kept = wiredParts(session).tools;
  if (!kept) kept = std::make_shared<ToolsSlot>();
  auto install = [weak, tools = kept, agent = &session.agentBridge()](ui::NSObject*) {
    if (auto c = weak.lock()) startToolsInstall(*c, *tools, agent);
  };
  controller->setActionHandler("installGuestTools:", install);
}

}  // namespace pivla
