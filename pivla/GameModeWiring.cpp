// Game mode in the runner: the control pipe's "game" command, the controller made for the VM
// window with its menu under "Görünüm", the game devices on the USB controller, the battery
// saver's and the automatic pause's game-mode facts, and the Windows-program run host (on its own
// in a run without a window).
#include "pivla/RunnerWiring.h"
#include "pivla/WiredParts.h"
#include "pivla/control/GameControl.h"
#include "pivla/session/RunnerSession.h"
#include "pivla/control/HostPower.h"
#include "pivla/gamemode/GameModeController.h"
#include "pivla/gamemode/GameModeSlot.h"
#include "pivla/integration/AgentLink.h"
#include "pivla/integration/ExeRunHost.h"
#include "pivla/seamless/SeamlessHooks.h"
#include "pivla/window/GuestWindowController.h"
#include "pivla/window/WindowMode.h"
#include "platform/ui/Application.h"
#include "platform/ui/Cursor.h"
#include "vmm/usb/XHCIController.h"

namespace pivla {

namespace {

// The USB controller of the boot hand-over, looked up at each use: the controller is made on the
// boot thread after the hooks are installed, and game mode first asks once the window exists.
class HandOverGameUSB : public GameUSB {
 public:
  explicit HandOverGameUSB(const BootHandOver& devices) : devices_(devices) {}
  bool hasGamepad() const override {
    auto c = devices_.usb;
    return c && c->hasGamepad();
  }
  bool relativeMouseReady() override {
    auto c = devices_.usb;
    return c && c->relativeMouseReady();
  }
  void sendRelative(int dx, int dy, uint8_t buttons, int wheel) override {
    if (auto c = devices_.usb) c->sendRelative(dx, dy, buttons, wheel);
  }
  void sendGamepad(const davoz::GamepadReport& report) override {
    if (auto c = devices_.usb) c->sendGamepad(report);
  }

 private:
  const BootHandOver& devices_;
};

// The integration's run host as game mode drives it.
class ExeRunGameHost : public GameRunHost {
 public:
  explicit ExeRunGameHost(std::shared_ptr<ExeRunHost> host) : host_(std::move(host)) {}
  void start() override { host_->start(); }
  void writeRecord() override { host_->writeRecord(); }
  bool sessionSeen() const override { return host_->sessionSeen(); }
  void dispatch(const davoz::ExeRunRequest& request) override { host_->dispatch(request); }
  void enqueue(const davoz::ExeRunRequest& request) override { host_->enqueue(request); }

 private:
  std::shared_ptr<ExeRunHost> host_;
};

}  // namespace

bool withGameDevices(const GameModeSettings& settings) {
  return settings.gameDevices.value_or(GameModeController::vmPreference(settings));
}

void installGameMode(RunnerSession& session, const GameModeSettings& settings, const IntegrationSettings& integration) {
  GameModeController::Parts parts;
  if (settings.usb) parts.usb = std::make_shared<HandOverGameUSB>(session.bootHandOver());
  parts.associateMouse = ui::CGAssociateMouseAndMouseCursorPosition;
  parts.seamlessActive = [&session] {
    auto c = seamlessControllerOf(session);
    return c && c->active;
  };
  // The board's sound card at each change: the board is made on the boot thread.
  parts.audioLatency = [&session](bool lowLatency) {
    if (auto board = session.state().board())
      if (auto audio = board->audio()) audio->setLowLatencyOutput(lowLatency);
  };
  // A Windows application shown full screen in seamless mode holds the screen's presentation.
  parts.fullscreenAppShown = [&session] {
    auto c = seamlessControllerOf(session);
    return c && c->active && c->screenState.savedPresentation.has_value();
  };
  HostPower* power = &session.hostPower();
  parts.agent = &session.agentBridge();
  auto facts = std::make_shared<GameModeFacts>();
  parts.facts = facts;
  parts.reevaluatePower = [power, facts] { power->setGameModeOverride(facts->suppressesBatterySaver.load()); };
  parts.runHost = [integration, agent = integrationAgent(session)](GameModeController& gm) -> std::shared_ptr<GameRunHost> {
    ExeRunHost::Owner owner;
    std::weak_ptr<GuestWindowController> gwc = gm.gwc;
    owner.controller = [gwc] { return gwc.lock(); };
    // The host reports to the controller that made it.
    std::weak_ptr<GameModeController> game = std::static_pointer_cast<GameModeController>(gm.shared_from_this());
    owner.gameStarted = [game](int64_t seq) {
      auto c = game.lock();
      if (!c) return;
      c->runningGames.insert(seq);
      if (c->state.set(GameModeController::Reason::gameLaunch, true)) c->apply();
    };
    owner.gameEnded = [game](int64_t seq) {
      if (auto c = game.lock()) c->gameEnded(seq);
    };
    owner.vmPreference = [game] {
      auto c = game.lock();
      return c && c->vmPreference();
    };
    ExeRunHost::Options options;
    options.settings = integration;
    options.agent = agent;
    return std::make_shared<ExeRunGameHost>(ExeRunHost::make(std::move(owner), std::move(options)));
  };
  auto slot = std::make_shared<GameModeSlot>(std::move(parts));
  wiredParts(session).gameMode = slot;
  session.setGameControl(slot);
}

void installRunHostWithoutWindow(RunnerSession& session, const IntegrationSettings& settings,
                                 const GameModeSettings& gameMode) {
  // Kept for the run, as game mode keeps it in window mode.
  std::shared_ptr<ExeRunHost>& host = wiredParts(session).runHost;
  if (host) return;
  ExeRunHost::Owner owner;
  const auto info = windowInfo(session.config().window, nullptr, false);
  owner.vm = ExeRunHost::VM{info.name, info.bundlePath};
  // No game mode without a window: a program started as a game runs as any other. The record
  // still tells the opener the VM's preference.
  owner.vmPreference = [gameMode] { return GameModeController::vmPreference(gameMode); };
  ExeRunHost::Options options;
  options.settings = settings;
  options.agent = integrationAgent(session);
  host = ExeRunHost::make(std::move(owner), std::move(options));
  host->start();
}

void attachGameMode(RunnerSession& session, const std::shared_ptr<GuestWindowController>& controller) {
  auto& slot = wiredParts(session).gameMode;
  if (!slot) return;
  auto gm = slot->attach(controller);
  auto main = ui::NSApplication::shared().mainMenu();
  auto view = main ? main->itemWithTitle("Görünüm") : nullptr;
  auto menu = view ? view->submenu() : nullptr;
  if (!menu) return;
  // After the seamless item, else at the end of the view menu.
  int at = menu->numberOfItems();
  for (int i = 0; i < menu->numberOfItems(); ++i) {
    if (menu->itemAtIndex(i)->action == "toggleCoherence:") at = i + 1;
  }
  menu->insertItem(gm->makeMenuItem(), at);
}

}  // namespace pivla
