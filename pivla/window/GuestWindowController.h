#pragma once
// The guest window's behaviour: the three view modes (actual size, fit to screen, full screen)
// and how the window is sized for each, the close policy, the window's actions and main menu,
// key combinations sent to the guest, and the plain operations other parts of the runner (the
// control FIFO) drive the window with.
//
// Seamless mode, guest integration, pause and the tools updater belong to other parts of the
// runner; the controller reaches them through the roles its Info's hooks hand it (the run's
// session owns them), each absent until its owner sets it.
//
// Main thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pivla/window/BootSplashSlot.h"
#include "pivla/window/CaptureToast.h"
#include "pivla/window/DisplaySettings.h"
#include "pivla/window/FrameObserver.h"
#include "pivla/window/GuestToolsInstaller.h"
#include "pivla/window/GuestCursor.h"
#include "pivla/window/GuestPrefs.h"
#include "pivla/window/PausedOverlay.h"
#include "pivla/window/RunningBoard.h"
#include "pivla/window/SeamlessActiveWindow.h"
#include "pivla/window/SeamlessPointer.h"
#include "pivla/window/SeamlessStartInstaller.h"
#include "pivla/window/SeamlessStartState.h"
#include "pivla/window/SeamlessWindowMode.h"
#include "pivla/window/SendKeysMenu.h"
#include "pivla/window/GuestStatusBar.h"
#include "pivla/window/GuestToolbar.h"
#include "pivla/window/GuestView.h"
#include "pivla/window/GuestWindow.h"
#include "pivla/window/UpdateGuardLink.h"
#include "pivla/window/VMOverlayCoordinator.h"
#include "pivla/window/WindowAgent.h"
#include "pivla/window/WindowPause.h"
#include "pivla/window/WindowSuspend.h"
#include "pivla/window/WindowResolution.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/ui/Menu.h"
#include "platform/workspace/Workspace.h"
#include "vmm/agent/GuestExecMessages.h"
#include "vmm/assembly/UEFIBoard.h"
#include "platform/ui/Window.h"
#include "vmm/display/policies/BannerLayout.h"

namespace pivla {

// What one window reaches of the runner's other parts, as the objects playing those roles: the
// runner builds every part the window uses before the window and hands them over once, through
// GuestWindow::Info::hooks; nothing fills a role later. A role not set is a part the run does
// not have. A part that comes up after the window (the agent bridge, started by the boot thread)
// is reached through a role object made before it, which says what it answers until then.
struct GuestWindowHooks {
  // The running machine's board.
  std::shared_ptr<RunningBoard> board;
  // Seamless mode, its start, and the start the window makes before it is first ordered.
  std::shared_ptr<SeamlessWindowMode> seamless;
  std::shared_ptr<SeamlessStartState> seamlessStart;
  std::shared_ptr<SeamlessStartInstaller> seamlessStartInstaller;
  // Seamless mode's reach into the guest's active window (none: the VM window's own).
  std::shared_ptr<SeamlessActiveWindow> activeWindow;
  // Seamless mode's windows under the pointer, which a cursor the window makes for itself is made
  // with (the run's own cursor is made with them too).
  std::shared_ptr<const SeamlessPointer> seamlessPointer;
  // The guest agent.
  std::shared_ptr<WindowAgent> agent;
  // Whether the SIGTERM handling is installed (the close policy "shutdown" relies on it).
  bool sigtermInstalled = false;
  // The guest pause, as the window's menu item and its overlays see it: the run's session owns
  // it, for longer than any window.
  WindowPause* pause = nullptr;
  // The network daemon's reply, when the runner holds a session with it.
  std::optional<NetdFacts> netd;
  // Sees each frame before the boot splash.
  std::shared_ptr<FrameObserver> frames;
  // Suspend to disk and the resume from an image.
  std::shared_ptr<WindowSuspend> suspend;
  // The update guard's manual snapshot.
  std::shared_ptr<UpdateGuardLink> updateGuard;
  // The guest tools' installation (the tools part of the runner).
  std::shared_ptr<GuestToolsInstaller> tools;
  // The overlay coordinator's reach into the runner's parts and the makers of its controllers.
  VMOverlayCoordinator::Roles overlay;
  // The centre for the control centre's notifications (none: the session bus's).
  std::shared_ptr<notify::DistributedNotificationCenter> distributed;
  // Finds running applications and reveals files (none: the shared workspace).
  std::shared_ptr<workspace::Workspace> workspace;

  // Seamless mode runs.
  bool coherenceActive() const { return seamless && seamless->active(); }
  // An automatic seamless start is under way.
  bool seamlessStartPending() const { return seamlessStart && seamlessStart->pending(); }
  bool paused() const { return pause && pause->paused(); }
  // The agent's version while its connection is ready.
  std::optional<int> agentVersion() const { return agent ? agent->version() : std::nullopt; }
};

// The board the hooks give, or none.
inline std::shared_ptr<const davoz::UEFIBoard> boardOf(const GuestWindowHooks& hooks) {
  return hooks.board ? hooks.board->board() : nullptr;
}

class GuestWindowController : public ui::NSWindowDelegate {
 public:
  using ViewMode = GuestPrefs::ViewMode;

  static std::shared_ptr<GuestWindowController> make(std::shared_ptr<ui::NSWindow> window,
                                                     std::shared_ptr<GuestView> view, GuestWindow::Info info);
  // The remapper's starting state (the preference).
  static bool macShortcutsPreference();
  // The hooks of Info, else none at all.
  const GuestWindowHooks& hooks() const;
  // The hooks' of `controller`, or none at all once it is gone.
  static const GuestWindowHooks& hooksOf(const std::shared_ptr<GuestWindowController>& controller);
  // The hooks' centre and workspace, else the process's own.
  static std::shared_ptr<notify::DistributedNotificationCenter> distributedCenter(const GuestWindowHooks& hooks);
  std::shared_ptr<notify::DistributedNotificationCenter> distributedCenter() const {
    return distributedCenter(hooks());
  }
  std::shared_ptr<workspace::Workspace> workspace() const;

  std::shared_ptr<ui::NSWindow> win;
  std::shared_ptr<GuestView> view;
  GuestWindow::Info info;
  ViewMode mode = ViewMode::fit;
  std::optional<ViewMode> lastWindowMode;
  std::shared_ptr<GuestContentView> content;
  std::shared_ptr<CaptureToast> toast;
  std::shared_ptr<GuestToolbar> toolbar;
  // The window's send-key menus (main menu and toolbar), refilled when the list file changes.
  std::vector<std::weak_ptr<SendKeysMenuFiller>> sendKeysMenus;
  // Made by the overlay coordinator, which decides when it shows.
  std::shared_ptr<PausedOverlayView> pausedOverlay;
  // Everything over and above the guest picture (made at the end of construction).
  std::shared_ptr<VMOverlayCoordinator> overlays;
  // The banner height the window has already grown by.
  davoz::BannerLayout::Growth bannerGrowth;
  const std::string& settingsKey() const { return key_; }
  // The automatic guest resolution and the full-screen transitions.
  std::unique_ptr<WindowResolution> resolution;

  FrameWatcher frameWatcher() const;
  // The boot splash this window's frame roads feed while it shows.
  const std::shared_ptr<BootSplashSlot>& splashSlot() const { return splashSlot_; }

  void applyViewMode(bool resetRestore);
  // Shows the status bar when the preference is on and the window is not in full screen
  // (absent: the window's present state); banners take room only outside full screen.
  void updateStatusBar(std::optional<bool> fullScreen = std::nullopt);
  void setViewMode(ViewMode mode);
  bool confirm(const std::string& message, const std::string& informative, const std::string& button);
  std::vector<std::shared_ptr<ui::NSMenuItem>> cdMenuItems();
  // The run's display settings (Info::displaySettings), else the window's own over its
  // settings (Info::settings).
  DisplaySettings& displaySettings() { return info.displaySettings ? *info.displaySettings : *ownSettings_; }
  // The guest's disk and network activity and the CPU use the status bar and the toolbar show.
  const std::shared_ptr<GuestActivityMonitor>& activity() const { return activity_; }
  // The guest's cursor over the view (Info::cursor).
  GuestCursor& cursor() { return *info.cursor; }
  // What the window was made with (Info::settings).
  const WindowSettings& settings() const { return info.settings; }
  // The disposable session's folder (HV_DISPOSABLE), when the VM runs as one.
  std::optional<std::string> disposableSessionDirectory() const;
  // The keep marker of a disposable session: "sakla" in its folder.
  std::optional<std::string> keepMarkerPath() const;
  // Leads the user to the send-key list's editor: the control centre when it runs, else an
  // explanation with a way to the file.
  void openSendKeysEditor();
  std::shared_ptr<ui::NSMenu> buildMainMenu();
  // Presses c1...cn, then releases cn...c1, 40 ms apart on the main queue.
  void sendCombo(const std::vector<uint16_t>& codes);

  // Grows (or shrinks) the window at the bottom by the banner strip's change, so banners never
  // shrink the guest picture; not in full screen, and not past the screen.
  void growWindowForBanners();

  void scheduleAutoResolution(WindowResolution::Trigger trigger,
                              std::optional<WindowResolution::Size> override = std::nullopt) {
    resolution->scheduleAutoResolution(trigger, override);
  }
  void performAutoResolution() { resolution->performAutoResolution(); }
  std::optional<davoz::GuestResolutionPolicy::Choice> targetMode() const { return resolution->targetMode(); }
  void displaySettingsChanged() { resolution->displaySettingsChanged(); }
  void fullScreenScaleChanged() { resolution->fullScreenScaleChanged(); }

  // Operations for the runner's other parts (control FIFO).
  void show();
  void hide();
  bool isFullScreen() const;
  void setFullScreen(bool on);
  // The guest's newest picture (held back while the window is hidden), or nothing before the
  // first frame.
  std::shared_ptr<const graphics::CGImage> screenshot() const;
  // Writes the view's picture as PNG under a temporary name, then renames it onto `path`.
  bool writeScreenshot(const std::string& path) const;

  // Window delegate.
  bool windowShouldClose(ui::NSWindow& window) override;
  void windowDidResignKey(ui::NSWindow& window) override;
  void windowWillEnterFullScreen(ui::NSWindow& window) override;
  void windowDidEnterFullScreen(ui::NSWindow& window) override;
  void windowDidFailToEnterFullScreen(ui::NSWindow& window) override;
  void windowWillExitFullScreen(ui::NSWindow& window) override;
  void windowDidExitFullScreen(ui::NSWindow& window) override;
  void windowDidFailToExitFullScreen(ui::NSWindow& window) override;
  ~GuestWindowController() override;

  // Screenshot file name: "<name> Ekran Görüntüsü <yyyy-MM-dd HH.mm.ss>.png" with "/" and ":" of
  // the name made "-", and " (n)" from 2 up when taken.
  static std::string screenshotPath(const std::string& folder, const std::string& vmName, const std::string& stamp,
                                    const std::function<bool(const std::string&)>& exists);
  // Where screenshots go: the user's Desktop folder as the file manager reports it, else
  // "Desktop" in the home folder.
  static std::string screenshotFolder();

 protected:
  GuestWindowController() = default;

 private:
  void init();
  void installActions();
  bool validate(ui::NSMenuItem& item);
  void closeRequested();
  void ctrlAltDel();
  void takeScreenshot();
  void showKeyboardHelp();
  // Asks a running control centre to open this VM's settings, else explains where they are.
  void openConfiguration();
  // Whether the control centre ("kelto-app") runs for this user.
  bool controlCentreRunning() const;
  void showNetworkStatus();
  void shutdownGuest();
  void toggleDisposableKeep();
  void updateGuardSnapshot();
  void suspendGuest();
  void revealDisk();
  // Sizes the window so that its content is `guest` plus the chrome.
  void setContentSize(CGSize guest, bool keepTop);

  std::unique_ptr<DisplaySettings> ownSettings_;
  const std::shared_ptr<BootSplashSlot> splashSlot_ = std::make_shared<BootSplashSlot>();
  std::shared_ptr<GuestActivityMonitor> activity_;
  std::string key_;
  std::vector<std::shared_ptr<ui::NSObject>> menuFillers_;
  std::vector<uint64_t> observers_;
};

}  // namespace pivla
