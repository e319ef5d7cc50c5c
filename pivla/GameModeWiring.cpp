// Game mode in the runner: the control pipe's "game" command, the controller made for the VM
// window with its menu under "Görünüm", the game devices on the USB controller, the battery
// saver's and the automatic pause's game-mode facts, and the Windows-program run host (on its own
// in a run without a window).
#include "pivla/RunnerWiring.h"
#include "pivla/WiredParts.h"
#include "pivla/window/GameControl.h"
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

// Seamless mode of the run, looked up at each use: its controller comes with the window.
class RunnerGameSeamless : public GameSeamless {
 public:
  explicit RunnerGameSeamless(RunnerSession& session) : session_(session) {}
  bool active() const override {
    auto c = seamlessControllerOf(session_);
    return c && c->active;
  }
  // A Windows application shown full screen in seamless mode holds the screen's presentation.
  bool fullscreenAppShown() const override {
    auto c = seamlessControllerOf(session_);
    return c && c->active && c->screenState.savedPresentation.has_value();
  }

 private:
  RunnerSession& session_;
};

// The host power watcher (with the facts game mode writes), the window system's mouse, and the
// board's sound card at each change: the board is made on the boot thread.
class RunnerGameEffects : public GameHostEffects {
 public:
  RunnerGameEffects(RunnerSession& session, std::shared_ptr<const GameModeFacts> facts)
      : session_(session), facts_(std::move(facts)) {}
  void reevaluatePower() override { session_.hostPower().setGameModeOverride(facts_->suppressesBatterySaver.load()); }
  void associateMouse(bool associate) override { ui::CGAssociateMouseAndMouseCursorPosition(associate); }
  void audioLatency(bool lowLatency) override {
    if (auto board = session_.state().board())
      if (auto audio = board->audio()) audio->setLowLatencyOutput(lowLatency);
  }

 private:
  RunnerSession& session_;
  std::shared_ptr<const GameModeFacts> facts_;
};

// The run host's owner in window mode: the game-mode controller that made it, held weakly, and
// its window.
class GameModeRunOwner : public ExeRunHost::Owner {
 public:
  explicit GameModeRunOwner(GameModeController& gm)
      : gwc_(gm.gwc), game_(std::static_pointer_cast<GameModeController>(gm.shared_from_this())) {}
  std::shared_ptr<GuestWindowController> controller() const override { return gwc_.lock(); }
  std::optional<ExeRunHost::VM> vm() const override {
    auto gwc = gwc_.lock();
    if (!gwc) return std::nullopt;
    return ExeRunHost::VM{gwc->info.name, gwc->info.bundlePath};
  }
  void gameStarted(int64_t seq) override {
    auto c = game_.lock();
    if (!c) return;
    c->runningGames.insert(seq);
    if (c->state.set(GameModeController::Reason::gameLaunch, true)) c->apply();
  }
  void gameEnded(int64_t seq) override {
    if (auto c = game_.lock()) c->gameEnded(seq);
  }
  bool vmPreference() const override {
    auto c = game_.lock();
    return c && c->vmPreference();
  }

 private:
  std::weak_ptr<GuestWindowController> gwc_;
  std::weak_ptr<GameModeController> game_;
};

// The run host's owner without a window: the VM itself. No game mode without a window: a program
// started as a game runs as any other. The record still tells the opener the VM's preference.
class WindowlessRunOwner : public ExeRunHost::Owner {
 public:
  WindowlessRunOwner(ExeRunHost::VM vm, GameModeSettings gameMode) : vm_(std::move(vm)), gameMode_(std::move(gameMode)) {}
  std::shared_ptr<GuestWindowController> controller() const override { return nullptr; }
  std::optional<ExeRunHost::VM> vm() const override { return vm_; }
  void gameStarted(int64_t) override {}
  void gameEnded(int64_t) override {}
  bool vmPreference() const override { return GameModeController::vmPreference(gameMode_); }

 private:
  ExeRunHost::VM vm_;
  GameModeSettings gameMode_;
};

// Makes game mode's run host over the guest integration; the host reports to the controller that
// made it.
class ExeRunHostMaker : public GameRunHostMaker {
 public:
  ExeRunHostMaker(IntegrationSettings settings, integration::AgentLink agent)
      : settings_(std::move(settings)), agent_(std::move(agent)) {}
  std::shared_ptr<GameRunHost> makeRunHost(GameModeController& gm) override {
    ExeRunHost::Options options;
    options.settings = settings_;
    options.agent = agent_;
    return std::make_shared<ExeRunGameHost>(
        ExeRunHost::make(std::make_unique<GameModeRunOwner>(gm), std::move(options)));
  }

 private:
  IntegrationSettings settings_;
  integration::AgentLink agent_;
};

}  // namespace

bool withGameDevices(const GameModeSettings& settings) {
  return settings.gameDevices.value_or(GameModeController::vmPreference(settings));
}

void installGameMode(RunnerSession& session, const GameModeSettings& settings, const IntegrationSettings& integration) {
  auto facts = std::make_shared<GameModeFacts>();
  GameModeController::Parts parts(std::make_shared<RunnerGameSeamless>(session),
                                  std::make_shared<RunnerGameEffects>(session, facts),
                                  std::make_shared<ExeRunHostMaker>(integration, integrationAgent(session)));
  if (settings.usb) parts.usb = std::make_shared<HandOverGameUSB>(session.bootHandOver());
  parts.agent = &session.agentBridge();
  parts.facts = facts;
  auto slot = std::make_shared<GameModeSlot>(std::move(parts));
  wiredParts(session).gameMode = slot;
  session.setGameControl(slot);
}

void installRunHostWithoutWindow(RunnerSession& session, const IntegrationSettings& settings,
                                 const GameModeSettings& gameMode) {
  // Kept for the run, as game mode keeps it in window mode.
  std::shared_ptr<ExeRunHost>& host = wiredParts(session).runHost;
  if (host) return;
  const auto info = windowInfo(session.config().window, nullptr, false);
  auto owner = std::make_unique<WindowlessRunOwner>(ExeRunHost::VM{info.name, info.bundlePath}, gameMode);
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
