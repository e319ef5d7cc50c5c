#pragma once
// Game mode: while at least one reason holds (the user's toggle, a program started as a game, a
// Windows application full screen in seamless mode) the runner enters full screen, never pauses
// the VM by itself, keeps the battery saver off, shortens the audio backlog, keeps the Command key
// from the guest, feeds the mouse through the USB relative mouse while input is captured, and
// optionally shows the frame-rate overlay. The controller also owns the gamepad bridge and the
// game-mode menu and control command ("game").
//
// One controller per VM window, made by the run's GameModeSlot and kept for the process's life.
// Main thread only. The two facts (GameModeFacts) are written here and read by the runner core.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pivla/gamemode/GameHostEffects.h"
#include "pivla/settings/GameModeSettings.h"
#include "pivla/gamemode/GameRunHostMaker.h"
#include "pivla/gamemode/GameSeamless.h"
#include "pivla/gamemode/GameOverlay.h"
#include "pivla/gamemode/GameUSB.h"
#include "pivla/gamemode/GamepadBridge.h"
#include "pivla/window/GuestView.h"
#include "pivla/settings/WindowSettings.h"
#include "platform/runloop/Timer.h"
#include "platform/ui/Event.h"
#include "platform/ui/Menu.h"
#include "vmm/input/GameMode.h"
#include "vmm/input/RelativeMouse.h"
#include "vmm/integration/ExeRunRequest.h"

namespace pivla {

class AgentBridgeSlot;
class GuestWindowController;
class GameModeController;

// Set while game mode is on: the automatic pause does nothing, the battery saver stays off. The
// run's GameModeSlot owns them; any thread may read them.
struct GameModeFacts {
  std::atomic<bool> suppressesAutoPause{false};
  std::atomic<bool> suppressesBatterySaver{false};
};

// The Windows-program run host as game mode drives it (its maker is one of the Parts).
class GameRunHost {
 public:
  virtual ~GameRunHost() = default;
  virtual void start() = 0;
  // Rewrites the VM record (it carries the game-mode preference).
  virtual void writeRecord() = 0;
  // The guest's run service has answered at least once this session.
  virtual bool sessionSeen() const = 0;
  virtual void dispatch(const davoz::ExeRunRequest& request) = 0;
  virtual void enqueue(const davoz::ExeRunRequest& request) = 0;
};

class GameModeController : public ui::NSObject, public GuestView::RelativePointer {
 public:
  using Reason = davoz::GameModeState::Reason;

  // What the controller needs besides the window controller. The three roles are required;
  // the USB side, the agent and the facts may be absent.
  struct Parts {
    Parts(std::shared_ptr<GameSeamless> seamless, std::shared_ptr<GameHostEffects> host,
          std::shared_ptr<GameRunHostMaker> runHosts)
        : seamless(std::move(seamless)), host(std::move(host)), runHosts(std::move(runHosts)) {}
    std::shared_ptr<GameSeamless> seamless;
    std::shared_ptr<GameHostEffects> host;
    std::shared_ptr<GameRunHostMaker> runHosts;
    // The xHCI controller's game side; null without a USB controller.
    std::shared_ptr<GameUSB> usb;
    // The run's agent bridge, which outlives the controller; none: no agent.
    const AgentBridgeSlot* agent = nullptr;
    // Where the controller writes its facts; none: a set of its own.
    std::shared_ptr<GameModeFacts> facts;
  };

  static std::shared_ptr<GameModeController> make(const std::shared_ptr<GuestWindowController>& gwc, Parts parts);

  // The stored preference of the VM `settings` name, before any window exists.
  static bool vmPreference(const GameModeSettings& settings);
  static bool autoFullscreenPreference();
  static bool overlayPreference();
  // The VM's resources as its window was started with.
  using Resources = WindowSettings::Resources;

  void install();
  bool vmPreference() const;
  void apply();
  void poll();
  void gameEnded(int64_t seq);
  void setOverlay(bool show);
  void updateRelative();
  bool wantsRelative() const;
  bool relativePointer(const ui::NSEvent& event, uint8_t buttons) override;
  // The view's capture changed: relative motion may start or stop.
  void captureChanged(bool) override { updateRelative(); }
  // The run host, made on first use; null when nobody provides one.
  GameRunHost* exe();
  const GameModeFacts& facts() const { return *parts_.facts; }

  // Menu and control command.
  std::shared_ptr<ui::NSMenuItem> makeMenuItem();
  void showPreset();
  void runProgram();
  // The control command "game" (all tokens, "game" first); the status line on standard error.
  void handleControl(const std::vector<std::string>& tokens);
  std::string statusLine() const;

  std::weak_ptr<GuestWindowController> gwc;
  davoz::GameModeState state{false, true};
  davoz::GameModeEffects applied = davoz::GameModeEffects::normal;
  bool enteredFullScreen = false;
  davoz::RelativeMouseAccumulator accumulator{1.0};
  davoz::FrameRateMeter meter{1.0};
  bool relativeActive = false;
  std::shared_ptr<GameOverlay> overlay;
  std::shared_ptr<GamepadBridge> pads;
  std::shared_ptr<runloop::Timer> pollTimer;
  std::set<int64_t> runningGames;

 private:
  explicit GameModeController(Parts parts) : parts_(std::move(parts)) {}
  void installActions();
  bool validate(ui::NSMenuItem& item);
  void setFullScreen(bool on);
  void toggleVMPreference();
  bool agentReady() const;
  bool hasGamepadDevice() const;
  void submit(const davoz::ExeRunRequest& request);
  std::string vmKey() const;

  Parts parts_;
  std::shared_ptr<GameRunHost> exe_;
  bool exeMade_ = false;
};

}  // namespace pivla
