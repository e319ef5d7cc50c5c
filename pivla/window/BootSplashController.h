#pragma once
// The boot splash over the guest view while the guest starts: it gathers evidence (sampled
// framebuffer frames, paravirtual display surfaces, the agent's first contact, key presses, the
// passing of time) into a BootSplashDecider and takes the splash away once the decider names a
// reason. While the splash is up the bundle's preview picture is not written, so it never shows
// the splash.
//
// Threads: observeFrame on the device thread that delivers framebuffer frames (frames are
// checked for size and length before they get here); everything else on the main thread. The
// decider and the last sample are touched only under `lock`; pixels are sampled outside it.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "VMBrand/BootSplashView.h"
#include "pivla/settings/WindowSettings.h"
#include "pivla/window/GuestView.h"
#include "platform/runloop/Timer.h"
#include "platform/surface/IOSurface.h"
#include "vmm/display/policies/BootSplashRules.h"
#include "vmm/runner/BootSplash.h"

namespace pivla {

class BootSplashSlot;
class PreviewWriter;

class BootSplashController : public GuestView::KeyPresses,
                             public std::enable_shared_from_this<BootSplashController> {
 public:
  using Reason = davoz::BootSplashDecider::Reason;

  static constexpr double interval = 0.5;
  // At least this fraction of near-black samples makes a frame mostly black.
  static constexpr double mostlyBlack = davoz::BootFrame::defaultMostlyBlack;

  // `preview`: the writer held back while the splash shows (the process's preview writer).
  // `settings`: the guest and the splash's own settings of the window.
  static std::shared_ptr<BootSplashController> make(const std::string& name, const WindowSettings& settings,
                                                    bool demo, PreviewWriter* preview);
  ~BootSplashController();

  // Main thread, once: covers the view and starts listening; `agentReady` as for start.
  void install(const std::shared_ptr<GuestView>& view, const std::function<bool()>& agentReady = {});
  // Device thread: one framebuffer frame, 4 bytes per pixel, rows tightly packed.
  void observeFrame(std::span<const uint8_t> pixels, int width, int height);
  // Main thread: a surface of the paravirtual display about to be shown.
  void observeDisplaySurface(surface::IOSurface& surface, int width, int height);
  void tick();
  void agentConnected();
  void userDismissed();
  // The guest view's key presses dismiss the splash.
  void keyPressed() override { userDismissed(); }
  void hide(Reason reason);

  // Called once after the splash left.
  std::function<void(Reason)> onHidden;
  const std::shared_ptr<vmbrand::BootSplashView>& view() const { return view_; }
  std::optional<Reason> reason() const;
  bool demo() const { return demo_; }

  // Makes the splash of a window, covers its guest view with it and puts it in the window's
  // `slot`, which its frame roads feed, until it leaves. `agentReady` says whether the guest
  // agent already answers (none: it does not). `untilFirstPicture`: the splash also leaves at the
  // first frame with anything on it at all, however little (an installer's "press a key" line
  // must be seen at once), instead of only covering the black window before it.
  static std::shared_ptr<BootSplashController> start(const std::shared_ptr<GuestView>& view, const std::string& name,
                                                     const WindowSettings& settings, bool demo,
                                                     PreviewWriter* preview,
                                                     const std::shared_ptr<BootSplashSlot>& slot,
                                                     std::function<bool()> agentReady = {},
                                                     bool untilFirstPicture = false);

 private:
  BootSplashController(const std::string& name, const WindowSettings& settings, bool demo, PreviewWriter* preview);
  static double now();
  void setPreviewSuppressed(bool on);

  std::shared_ptr<vmbrand::BootSplashView> view_;
  mutable std::mutex lock_;
  davoz::BootSplashDecider decider_;
  std::optional<bool> lastBlack_;
  bool lastConsole_ = false;
  double lastFrameAt_ = -1e300;  // the last framebuffer frame delivered
  std::optional<davoz::BootSplashConsoleRule> consoleRule_;
  std::shared_ptr<runloop::Timer> timer_;
  std::optional<uint64_t> observer_;
  double started_;
  bool demo_;
  bool untilFirstPicture_ = false;  // set before the splash is put where frames reach it
  bool loggedBlackSurface_ = false;
  PreviewWriter* preview_;
  std::weak_ptr<GuestView> guestView_;
};

}  // namespace pivla
