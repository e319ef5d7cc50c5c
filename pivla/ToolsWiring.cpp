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
// run's window, over the tools installTools wired; before that they do nothing.
class RunnerToolsInstaller final : public GuestToolsInstaller {
 public:
  explicit RunnerToolsInstaller(const AgentBridgeSlot& agent) : agent_(agent) {}
  void wire(std::shared_ptr<ToolsSlot> tools) { tools_ = std::move(tools); }
  void startInstall() override {
    if (!tools_) return;
    if (auto c = DisplaySettings::guestWindowController()) startToolsInstall(*c, *tools_, &agent_);
  }

 private:
  std::shared_ptr<ToolsSlot> tools_;
  const AgentBridgeSlot& agent_;
};

namespace {

// Made by whichever of the tools and seamless mode's wiring asks first.
const std::shared_ptr<RunnerToolsInstaller>& runnerToolsInstaller(RunnerSession& session) {
  auto& installer = wiredParts(session).toolsInstaller;
  if (!installer) installer = std::make_shared<RunnerToolsInstaller>(session.agentBridge());
  return installer;
}

}  // namespace

std::shared_ptr<GuestToolsInstaller> toolsInstallerOf(RunnerSession& session) { return runnerToolsInstaller(session); }

void installTools(RunnerSession& session, GuestWindowHooks& roles) {
  auto& tools = wiredParts(session).tools;
  if (!tools) tools = std::make_shared<ToolsSlot>();
  tools->usb = [&devices = session.bootHandOver()] { return devices.usb; };
  session.setToolsControl(makeToolsControl(tools, [&session] {
    AgentControl* agent = session.agentControl();
    return agent && agent->ready();
  }));
  // The updater's final word goes out as the guest notifications' toast, once they exist.
  installToolsWindowFactories(roles, tools, &integrationOf(session), session.guestExec(),
                              &session.agentBridge());
  const auto& installer = runnerToolsInstaller(session);
  installer->wire(tools);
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
