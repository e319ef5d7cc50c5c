// Seamless mode in the runner: the window's seamless hooks and the control pipe's "coh" reach
// the one coherence controller, whose roles the run's coherence links (agent bridge, pause,
// display), the run's tools installer and the guest integration (toasts) play; once the window
// exists the seamless start (auto-start, indicator, Dock tile, introduction) is made for it, with
// the hooks' view of the controller, the start links over the window controller and the overlay
// coordinator.
#include "pivla/CoherenceRunnerLinks.h"
#include "pivla/RunnerWiring.h"
#include "pivla/SeamlessStartLinks.h"
#include "pivla/SeamlessRunnerLinks.h"
#include "pivla/WiredParts.h"
#include "pivla/agent/GuestAgentBridge.h"
#include "pivla/window/SeamlessControl.h"
#include "pivla/session/RunnerSession.h"
#include "pivla/window/GuestCursor.h"
#include "pivla/control/GuestPause.h"
#include "pivla/integration/GuestIntegrations.h"
#include "pivla/integration/GuestNotifications.h"
#include "pivla/integration/IntegrationHooks.h"
#include "pivla/integration/RunnerLinks.h"
#include "pivla/seamless/SeamlessHooks.h"
#include "pivla/seamless/start/SeamlessStart.h"
#include "pivla/seamless/start/CoordinatorOverlay.h"
#include "pivla/window/DisplaySettings.h"
#include "pivla/window/GuestView.h"
#include "pivla/window/GuestWindowController.h"
#include "platform/workspace/Workspace.h"
#include "vmm/agent/AgentHostSession.h"

namespace pivla {

std::shared_ptr<seamless::CoherenceAutoStart>& seamlessAutoStart(RunnerSession& session) {
  return wiredParts(session).seamlessAutoStart;
}

std::shared_ptr<CoherenceController> seamlessControllerOf(RunnerSession& session) {
  auto& hooks = wiredParts(session).seamless;
  return hooks ? hooks->controller() : nullptr;
}

GuestToastPoster& seamlessNoticePoster(RunnerSession& session) { return integrationOf(session); }

void installSeamless(RunnerSession& session, const WindowSettings& settings, GuestWindowHooks& window) {
  auto& wired = wiredParts(session);
  if (!wired.coherenceLinks) wired.coherenceLinks = std::make_shared<CoherenceRunnerLinks>(session);
  auto& links = *wired.coherenceLinks;
  CoherenceController::Parts parts(links, links, links, *toolsInstallerOf(session), seamlessNoticePoster(session));
  // The controller's switches start as the run's settings read them; the control pipe changes them.
  parts.settings = settings;
  auto hooks =
      installSeamlessHooks([] { return DisplaySettings::guestWindowController(); }, window, std::move(parts));
  wiredParts(session).seamless = hooks;
  session.setSeamlessControl(hooks);
  window.seamlessStart = std::make_shared<SeamlessRunnerLinks>(session);
}

void attachSeamless(RunnerSession& session, const std::shared_ptr<GuestWindowController>& controller,
                    const WindowSettings& settings) {
  // The controller exists from the start: it observes the agent's messages and the screens.
  seamlessControllerOf(session);
  auto& wired = wiredParts(session);
  auto links = std::make_shared<SeamlessStartLinks>(controller, session.agentBridge());
  auto overlay = std::make_shared<seamless::CoordinatorOverlay>(controller.get());
  auto host = std::make_shared<seamless::SeamlessStartHost>(wired.seamless->startControl(), links,
                                                            toolsInstallerOf(session), overlay, links, links);
  host->noActivate = settings.noActivate;

  auto& intro = session.seamlessIntro();
  auto started = seamless::installSeamlessStart(host, settings, intro);
  intro = started.intro;
  seamlessAutoStart(session) = started.autoStart;
  // What the menu's introduction is made with when it is not there yet.
  wiredParts(session).seamlessStartHost = host;
  wiredParts(session).seamlessStartSettings = std::make_shared<const WindowSettings>(settings);
  // The window is already up by now: an automatic start that keeps it hidden puts it away again.
  if (started.autoStart && started.autoStart->keepsWindowHidden()) controller->win->orderOut();

}

}  // namespace pivla
