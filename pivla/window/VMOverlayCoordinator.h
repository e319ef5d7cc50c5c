#pragma once
// Everything laid over or above the guest picture, one per window controller: the paused
// overlay, the status HUD, the tools-installation overlay and the banner strip above the guest
// view (the window grows by the strip instead of shrinking the picture). It also keeps the
// window's policy controllers alive (boot splash, tools banner and updater, 3D banners,
// auto-pause, hidden window), turns the guest's pause and shutdown into overlays and window
// subtitles, and shows a starting HUD until the guest agent answers.
//
// The runner's parts above the window (the agent bridge, guest tools, auto-pause) and the
// window's own policies are reached through `roles()`, the window controller's
// (GuestWindowHooks::overlay), given to the window when it is made; the guest pause is the one
// the window's menu drives (GuestWindowHooks::pause).
//
// Main thread only.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pivla/window/OverlayAgent.h"
#include "pivla/window/WindowPause.h"
#include "pivla/window/PausedOverlay.h"
#include "pivla/window/StatusHUD.h"
#include "pivla/window/VMAutoPause.h"
#include "pivla/window/VMBannerView.h"
#include "pivla/window/VMOverlayTools.h"
#include "pivla/window/VMWindowPolicies.h"
#include "pivla/settings/WindowSettings.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/runloop/Timer.h"
#include "platform/ui/View.h"

namespace pivla {

class GuestWindowController;
class VMOverlayCoordinator;
struct GuestWindowHooks;

// A policy controller the coordinator keeps alive. `update` re-evaluates what it shows (the tools
// banner is asked after pause changes and when the splash goes); `coversStart` is true while it
// (the boot splash) hides the guest's start.
class VMOverlayPolicy {
 public:
  virtual ~VMOverlayPolicy() = default;
  virtual void update() {}
  virtual bool coversStart() const { return false; }
};

// A policy that only keeps what it holds (a controller that watches on its own) alive for as long
// as the coordinator keeps its policies.
template <class Owner>
class HeldPolicy : public VMOverlayPolicy {
 public:
  explicit HeldPolicy(Owner held) : held(std::move(held)) {}
  Owner held;
};

// The tools-installation overlay: an opaque cover that swallows the user's input while the
// tools installer types into the guest. Its owner draws it; the coordinator places it and says
// when it shows.
class VMToolsOverlay : public ui::NSView {
 public:
  std::function<void()> onHide;  // the user's "Gizle"
  // The "Gizle" button, when the owner draws one (the control pipe's "toolsui clickhide").
  virtual std::shared_ptr<ui::NSView> hideControl() const { return nullptr; }
  virtual bool isShown() const = 0;
  virtual void setShown(bool shown, bool animated) = 0;

 protected:
  VMToolsOverlay() = default;
};

class VMOverlayCoordinator : public std::enable_shared_from_this<VMOverlayCoordinator> {
 public:
  // What the coordinator reaches of the runner's parts, one object per role, made before the
  // window (GuestWindowHooks::overlay). A role left out is a part the run has not got (a test's
  // window: no agent, no tools, no policies).
  struct Roles {
    std::shared_ptr<OverlayAgent> agent;
    std::shared_ptr<VMOverlayTools> tools;
    std::shared_ptr<VMWindowPolicies> policies;
    std::shared_ptr<VMAutoPause> autoPause;
  };
  // The window controller's roles and its guest pause; none before init.
  const Roles& roles() const;
  WindowPause* pause() const;

  // The controller's coordinator, made on first use; the controller calls it at the end of its
  // own construction.
  static std::shared_ptr<VMOverlayCoordinator> install(GuestWindowController& controller);
  static std::shared_ptr<VMOverlayCoordinator> attached(const GuestWindowController* controller);

  ~VMOverlayCoordinator();
  VMOverlayCoordinator(const VMOverlayCoordinator&) = delete;
  VMOverlayCoordinator& operator=(const VMOverlayCoordinator&) = delete;

  void addBanner(const std::shared_ptr<ui::NSView>& banner);
  void removeBanner(const std::shared_ptr<ui::NSView>& banner);
  void showStartingHUD();
  void showAutoPauseBanner();
  void setToolsOverlayShown(bool shown);
  void raiseOverlays();
  void setPausedOverlayVisible(bool visible, bool animated);
  // Asks the tools banner to re-evaluate.
  void updateToolsBanner();
  // The pause role's answers; false without one.
  bool paused() const;
  bool guestShuttingDown() const;

  std::weak_ptr<GuestWindowController> controller;
  std::shared_ptr<PausedOverlayView> pausedView;
  std::shared_ptr<StatusHUDView> hud;
  std::shared_ptr<ui::NSView> bannerStack;
  std::shared_ptr<VMOverlayPolicy> tools, toolsUpdater, gpu3DGuard, gpu3DDesktop, autoPause, hiddenWindow, bootSplash;
  std::shared_ptr<VMBannerView> autoPauseBanner;
  std::vector<notify::ObserverToken> observers;
  std::shared_ptr<runloop::Timer> startingTimer;
  // The window's settings (the demonstration, the starting HUD, the view-settings key).
  WindowSettings settings;
  std::shared_ptr<VMToolsOverlay> toolsOverlay;

  // The banners in the strip, top to bottom.
  const std::vector<std::shared_ptr<ui::NSView>>& banners() const { return banners_; }
  // The per-VM flag that keeps the auto-pause banner away, for the VM's view-settings key.
  static std::string autoPauseFlagKey(const std::string& viewKey);

 private:
  VMOverlayCoordinator() = default;
  void init(GuestWindowController& controller);
  void pauseChanged();
  void shuttingDown();
  void pin(const std::shared_ptr<ui::NSView>& overlay);
  void layoutBanners();
  std::vector<std::shared_ptr<ui::NSView>> banners_;
  const GuestWindowHooks* hooks_ = nullptr;
};

}  // namespace pivla
