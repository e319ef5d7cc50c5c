// The guest integration in the runner: the switchboard (made by the agent bridge's start-up),
// the control pipe's "notif" and "tray", the applications menu of the VM window, the shims, the
// URL router, and what the integration reads of seamless mode. Without a window: the same minus
// the menus, the tray and the banners.
#include "VMBrand/AppIcon.h"
#include "pivla/RunnerWiring.h"
#include "pivla/SeamlessRunnerLinks.h"
#include "pivla/control/IntegrationControl.h"
#include "pivla/session/RunnerSession.h"
#include "pivla/agent/GuestAgentBridge.h"
#include "pivla/integration/AgentLink.h"
#include "pivla/integration/GuestIntegrations.h"
#include "pivla/integration/IntegrationHooks.h"
#include "pivla/integration/RunnerLinks.h"
#include "pivla/seamless/SeamlessHooks.h"
#include "pivla/seamless/start/CoherenceAutoStart.h"
#include "pivla/window/WindowMode.h"
#include "platform/ui/Application.h"

namespace pivla {

namespace {

// The runner's application icon, the brand's at 1024 points: the opener shim carries it. Drawn
// only when the opener is written, and never read back from the window system, so a run without
// a window gives the opener the same icon.
std::shared_ptr<const graphics::CGImage> runnerIcon() { return vmbrand::AppIcon::render(1024); }

// The control pipe's "notif" and "tray". The pipe already hands these to the main queue; the
// integration hops there again, harmlessly.
class IntegrationCommands final : public IntegrationControl {
 public:
  explicit IntegrationCommands(IntegrationHooks& integration) : integration_(integration) {}
  void command(const std::vector<std::string>& tokens) override { integration_.testCommand(tokens); }

 private:
  IntegrationHooks& integration_;
};

void installIntegrationCore(RunnerSession& session, const IntegrationSettings& settings) {
  IntegrationHooks& integration = integrationOf(session);
  session.setAgentIntegrations(integration.install(IntegrationSetup{settings, "", runnerIcon}));
  session.setIntegrationControl(std::make_shared<IntegrationCommands>(integration));
}

}  // namespace

integration::AgentLink integrationAgent(RunnerSession& session) {
  return integration::AgentLink([agent = &session.agentBridge()]() -> std::shared_ptr<davoz::AgentHostSession> {
    auto bridge = agent->get();
    return bridge ? bridge->session() : nullptr;
  });
}

integration::RunnerLinks integrationLinks(RunnerSession& session, bool windowless) {
  integration::RunnerLinks links;
  // Before anything asks: no part may start the window system in a process without a window.
  links.windowless = windowless;
  // The integration features reach the guest through the run's agent bridge.
  links.agent = integrationAgent(session);
  if (!windowless) {
    // The applications and Dock menus list the guest's open windows while seamless mode runs.
    auto seamless = std::make_shared<SeamlessRunnerLinks>(session);
    links.seamlessMode = seamless;
    links.dock = seamless;
    links.autoStart = seamless;
  }
  return links;
}

void makeIntegration(RunnerSession& session, integration::RunnerLinks links) {
  session.integration() =
      std::make_shared<IntegrationHooks>(std::make_shared<const integration::RunnerLinks>(std::move(links)));
}

IntegrationHooks& integrationOf(RunnerSession& session) { return *session.integration(); }

void installIntegration(RunnerSession& session, const IntegrationSettings& settings) {
  installIntegrationCore(session, settings);
}

void attachIntegration(RunnerSession& session, const std::shared_ptr<GuestWindowController>& controller) {
  integrationOf(session).attachGuestApps(controller, ui::NSApplication::shared().mainMenu());
}

void installIntegrationWithoutWindow(RunnerSession& session, const IntegrationSettings& settings) {
  makeIntegration(session, integrationLinks(session, true));
  installIntegrationCore(session, settings);
  // The VM as the window would name it.
  const auto info = windowInfo(session.config().window, nullptr, false);
  integrationOf(session).startGuestAppsWithoutWindow(info.name, info.bundlePath);
}

}  // namespace pivla
