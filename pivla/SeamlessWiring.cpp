// Seamless mode in the runner: the window's seamless hooks and the control pipe's "coh" reach
// the one coherence controller; its services come from the agent bridge, the guest pause and the
// guest integration; once the window exists the seamless start (auto-start, indicator, Dock
// tile, introduction) is made for it.
#include "pivla/RunnerWiring.h"
#include "pivla/SeamlessRunnerLinks.h"
#include "pivla/WiredParts.h"
#include "pivla/agent/GuestAgentBridge.h"
#include "pivla/control/SeamlessControl.h"
#include "pivla/session/RunnerSession.h"
#include "pivla/window/GuestCursor.h"
#include "pivla/control/GuestPause.h"
#include "pivla/integration/GuestIntegrations.h"
#include "pivla/integration/GuestNotifications.h"
#include "pivla/integration/IntegrationHooks.h"
#include "pivla/integration/RunnerLinks.h"
#include "pivla/seamless/SeamlessHooks.h"
#include "pivla/seamless/start/SeamlessStart.h"
#include "pivla/seamless/start/StartBanners.h"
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

std::function<void(const davoz::GuestToast&)> seamlessNoticePoster(RunnerSession& session) {
  return [&integration = integrationOf(session)](const davoz::GuestToast& toast) { integration.postToast(toast); };
}

void installSeamless(RunnerSession& session, const WindowSettings& settings) {
  CoherenceController::Services services;
  GuestPause* pause = &session.pause();
  services.paused = [pause] { return pause->isPaused(); };
  services.reduceMotion = [] { return workspace::Workspace::shared()->accessibilityDisplayShouldReduceMotion(); };
  services.hostAvailableMB = [] { return seamless::availableMemoryMiB(); };
  services.notificationsToMac = [&integration = integrationOf(session)] {
    auto integrations = integration.integrations();
    return integrations && integrations->notificationsEnabled();
  };
  services.postGuestToast = seamlessNoticePoster(session);
  AgentBridgeSlot* agent = &session.agentBridge();
  services.requestDisplay = [agent](int64_t width, int64_t height, std::optional<int64_t> dpi) {
    auto bridge = agent->get(); return bridge && bridge->requestDisplay(width, height, dpi);
  };
  // The controller talks to the guest through the run's bridge.
  services.agentReady = [agent] { return agent->ready(); };
  services.agentVersion = [agent]() -> std::optional<int64_t> {
    auto b = agent->get();
    return b ? b->session()->guestVersion() : std::nullopt;
  };
  services.send = [agent](const davoz::AgentMessage& message) {
    auto b = agent->get();
    return b && b->send(message);
  };
  // The controller's switches start as the run's settings read them; the control pipe changes them.
  services.settings = settings;
  services.displayQuality = [&display = session.displaySettings()] { return display.quality(); };
  services.vdisplayPresenter = [&session]() -> std::shared_ptr<davoz::VDisplayPresenter> {
    return session.front() ? session.front()->vdisplayPresenter() : nullptr;
  };
  GuestWindowHooks& window = session.windowHooks();
  services.startToolsInstall = [&window] {
    if (auto tools = window.tools) tools->startInstall();
  };
  auto hooks =
      installSeamlessHooks([] { return DisplaySettings::guestWindowController(); }, window, std::move(services));
  wiredParts(session).seamless = hooks;
  session.setSeamlessControl(hooks);
  window.seamlessStart = std::make_shared<SeamlessRunnerLinks>(session);
}

void attachSeamless(RunnerSession& session, const std::shared_ptr<GuestWindowController>& controller,
                    const WindowSettings& settings) {
  // The controller exists from the start: it observes the agent's messages and the screens.
  seamlessControllerOf(session);
  // The guest cursor's animation also plays over the panels of seamless mode.
  controller->cursor().pointerOverSeamlessWindow = [&session] {
    auto c = seamlessControllerOf(session);
    return c && c->pointerOverWindow();
  };
  auto host = std::make_shared<seamless::SeamlessStartHost>();
  host->reduceMotion = [] { return workspace::Workspace::shared()->accessibilityDisplayShouldReduceMotion(); };
  host->controller.active = [&session] {
    auto c = seamlessControllerOf(session);
    return c && c->active;
  };
  host->controller.starting = [&session] {
    auto c = seamlessControllerOf(session);
    return c && c->starting;
  };
  host->controller.lastExitReason = [&session]() -> std::optional<seamless::ExitReason> {
    auto c = seamlessControllerOf(session);
    return c ? c->lastExitReason : std::nullopt;
  };
  host->controller.start = [&session] {
    if (auto c = seamlessControllerOf(session)) c->start();
  };
  host->controller.stop = [&session](seamless::ExitReason reason, bool notifyGuest) {
    if (auto c = seamlessControllerOf(session)) c->stop(notifyGuest, reason);
  };
  host->controller.setKeepWindowHiddenOnAgentLoss = [&session](std::function<bool()> keep) {
    if (auto c = seamlessControllerOf(session)) c->keepWindowHiddenOnAgentLoss = std::move(keep);
  };
  host->controller.removeFailureBanner = [&session] {
    if (auto c = seamlessControllerOf(session)) c->removeFailureBanner();
  };
  // The rest (the saved presentation) from the hooks.
  if (auto& hooks = wiredParts(session).seamless) hooks->bind(host->controller);

  std::weak_ptr<GuestWindowController> weak = controller;
  host->window.vmWindow = [weak]() -> std::shared_ptr<ui::NSWindow> {
    auto c = weak.lock();
    return c ? c->win : nullptr;
  };
  host->window.vmName = [weak] {
    auto c = weak.lock();
    return c ? c->info.name : std::string();
  };
  host->window.menuTarget = [weak]() -> std::shared_ptr<ui::NSObject> { return weak.lock(); };
  host->window.focusGuestView = [weak] {
    if (auto c = weak.lock()) c->win->makeFirstResponder(c->view);
  };
  host->window.applyViewMode = [weak](bool resetRestore) {
    if (auto c = weak.lock()) c->applyViewMode(resetRestore);
  };
  host->window.scheduleUserDisplayResolution = [weak] {
    if (auto c = weak.lock()) c->scheduleAutoResolution(WindowResolution::Trigger::userDisplaySetting);
  };
  host->window.startToolsInstall = [&hooks = session.windowHooks()] {
    if (auto tools = hooks.tools) tools->startInstall();
  };
  host->overlay = seamless::overlayOf(controller.get());
  AgentBridgeSlot* agent = &session.agentBridge();
  host->agent.bridge = agent->get() != nullptr;
  host->agent.ready = [agent] { return agent->ready(); };
  host->agent.guestVersion = [agent]() -> std::optional<int64_t> {
    auto b = agent->get();
    if (!b || !b->session()) return std::nullopt;
    auto v = b->session()->guestVersion();
    return v ? std::optional<int64_t>(*v) : std::nullopt;
  };
  host->displayQuality = [weak] {
    auto c = weak.lock();
    return c ? c->displaySettings().quality() : davoz::DisplayQuality();
  };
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
