// The guest integration in the runner: the switchboard (made by the agent bridge's start-up),
// the control pipe's "notif" and "tray", the applications menu of the VM window, the shims, the
// URL router, and what the integration reads of seamless mode.
#include "pivla/RunnerWiring.h"
#include "pivla/control/ControlHooks.h"
#include "pivla/integration/GuestIntegrations.h"
#include "pivla/integration/IntegrationHooks.h"
#include "pivla/integration/RunnerLinks.h"
#include "pivla/seamless/SeamlessHooks.h"
#include "pivla/seamless/start/CoherenceAutoStart.h"
#include "platform/ui/Application.h"

namespace pivla {

void installIntegration(const RunnerEnvironment& env) {
  installIntegrationHooks(IntegrationSetup{env, "", {}});
  ControlHooks& h = hooks();
  // The pipe already hands these to the main queue; the integration hops there again, harmlessly.
  h.notif = [](const std::vector<std::string>& tokens) { integrationTestCommand(tokens); };
  h.tray = [](const std::vector<std::string>& tokens) { integrationTestCommand(tokens); };

  auto& links = integration::RunnerLinks::shared();
  links.seamlessActive = [] { return CoherenceController::anyActive; };
  links.seamlessStarting = [] {
    auto c = seamlessController();
    return c && c->starting;
  };
  links.reapplyLastList = [] {
    if (auto c = seamlessController(); c && c->active) c->applyWindowList();
  };
  links.focusWindow = [](int64_t id) {
    if (auto c = seamlessController()) c->focusWindow(id);
  };
  links.windowIcon = [](int64_t id) -> std::shared_ptr<ui::NSImage> {
    auto c = seamlessController();
    if (!c) return nullptr;
    auto it = c->icons.find(id);
    return it == c->icons.end() ? nullptr : it->second;
  };
  links.autoStartPending = [] { return seamless::seamlessStartPending(); };
}

void attachIntegration(const std::shared_ptr<GuestWindowController>& controller) {
  attachGuestApps(controller, ui::NSApplication::shared().mainMenu());
}

}  // namespace pivla
