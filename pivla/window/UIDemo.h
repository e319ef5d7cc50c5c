#pragma once
// The demonstration of the runner's window (HV_UI_DEMO): the real VM window with its toolbar,
// status bar, overlays and banners around a painted desktop, with no machine behind it, and one
// chosen piece of chrome put on screen so that each screen state can be looked at and captured
// without a guest reaching it.
//
// What lies above the window layer (the guest pause, seamless mode) is reached through two
// scene roles the runner plays: `PauseScenes` and `SeamlessScenes`.
//
// Main thread only: the delayed steps run on the main queue, the activity flicker on the main
// run loop.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pivla/window/GuestWindow.h"
#include "platform/graphics/CGImage.h"
#include "platform/runloop/Timer.h"
#include "vmm/machine/HVPerf.h"
#include "vmm/seamless/CoherenceFailure.h"
#include "vmm/seamless/CoherenceStartup.h"

namespace ui {
class NSView;
class NSWindow;
}  // namespace ui

namespace pivla {

class DisplaySettings;
class GuestView;
class GuestWindowController;
class RunnerState;
class StatusDeviceItem;

class UIDemo : public std::enable_shared_from_this<UIDemo> {
 public:
  using SeamlessBanner = davoz::CoherenceAutoStartDecider::Banner;

  // The guest pause: paused by the user or automatically; the shutting-down announcement.
  class PauseScenes {
   public:
    virtual ~PauseScenes() = default;
    virtual void pause(bool automatic) = 0;
    virtual void shutdown() = 0;
  };
  // Seamless mode: the start indicator with its status text (the VM window goes away), the start
  // banner, a failure banner and the introduction at a page. Each shows nothing while seamless
  // mode has not made its part.
  class SeamlessScenes {
   public:
    virtual ~SeamlessScenes() = default;
    virtual void startIndicator(const std::string& status) = 0;
    virtual void startBanner(SeamlessBanner banner) = 0;
    virtual void failure(davoz::CoherenceFailure failure) = 0;
    virtual void intro(int64_t page) = 0;
  };

  static constexpr int desktopWidth = 1280, desktopHeight = 800;
  static constexpr double toastDelay = 0.3, sceneDelay = 0.4, introDelay = 0.5, menuDelay = 1.5;
  static constexpr double activityInterval = 0.05;
  static constexpr double toastDuration = 2.5;

  // The modes this demonstration puts on screen itself (other values are left to the components
  // that read HV_UI_DEMO on their own).
  static const std::vector<std::string>& knownModes();
  static bool isKnownMode(const std::string& mode);
  // The introduction's page for a mode beginning with "cohintro": the number after
  // "cohintro-" less one, 0 when nothing or no number follows; nothing for other modes.
  static std::optional<int64_t> introPage(const std::string& mode);
  // The window's information: the name given ("Windows 11" when unset or empty), one ISO so the
  // CD/DVD item has something to show, no bundle, no splash; `exit` ends the run.
  static GuestWindow::Info windowInfo(const WindowSettings& settings, std::shared_ptr<RunExit> exit);
  // A blue desktop with a light task bar along the bottom edge and five icons on it; nothing
  // when the bitmap cannot be made.
  static std::shared_ptr<const graphics::CGImage> paintDemoDesktop(int width, int height);
  // The status bar's device items under `view`, depth first (a view before its subviews).
  static void collectStatusItems(ui::NSView& view, std::vector<std::shared_ptr<StatusDeviceItem>>& into);

  // Builds the window and schedules the mode's steps on the main queue; the scenes are kept as
  // long as the demonstration. `settings` are the window's, read with `mode` as the demonstration (the name, the appearance, the menu to open
  // and what the window and the parts above it read); `displaySettings` the run's (none: the
  // window keeps its own), `hooks` what the window reaches of the runner (none: every part
  // absent), `previewWriters` the run's (none: no pictures are written), `perf` the run's
  // frame-path counters (none: not timed).
  static std::shared_ptr<UIDemo> start(const std::string& mode, const WindowSettings& settings,
                                       std::shared_ptr<PauseScenes> pauseScenes,
                                       std::shared_ptr<SeamlessScenes> seamlessScenes,
                                       std::shared_ptr<RunExit> exit,
                                       DisplaySettings* displaySettings = nullptr,
                                       const GuestWindowHooks* hooks = nullptr,
                                       std::shared_ptr<PreviewWriters> previewWriters = nullptr,
                                       davoz::HVPerf::Counters* perf = nullptr);

  // The application loop; should it end, the process ends with status 0 through the exit of `run`.
  [[noreturn]] static void runApplication(RunnerState& run);

  void showUnknownModeToast();
  // Puts the mode's piece of chrome on screen (after sceneDelay, known modes only).
  void applyDemoMode();
  // "status:<n>": the n-th status-bar device item's menu; otherwise a ">"-separated path of
  // main-menu titles whose last menu pops up over the guest view.
  void openDemoMenu(const std::string& value);

  const std::string mode;
  // What the window is made of (kept as long as the demonstration), and its main pieces.
  GuestWindow::Parts parts;
  std::shared_ptr<ui::NSWindow> window;
  std::shared_ptr<GuestView> view;
  std::shared_ptr<GuestWindowController> controller;
  std::shared_ptr<runloop::Timer> activityTimer;

 private:
  UIDemo(std::string mode, std::shared_ptr<PauseScenes> pauseScenes, std::shared_ptr<SeamlessScenes> seamlessScenes)
      : mode(std::move(mode)), pauseScenes_(std::move(pauseScenes)), seamlessScenes_(std::move(seamlessScenes)) {}
  void showScene();
  std::shared_ptr<PauseScenes> pauseScenes_;
  std::shared_ptr<SeamlessScenes> seamlessScenes_;
};

}  // namespace pivla
