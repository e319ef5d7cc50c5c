/*
 * Keeps what lies over the guest view in step with the machine's state: the paused overlay, the
 * status HUD, the tools overlay and the strip of banners. `install` makes one coordinator per
 * window controller, and `init` builds the views, subscribes to the pause and shutdown
 * notifications and asks the runner's roles for the optional parts. The notifications carry no
 * state here: the handlers ask the pause role for it. Callbacks hold the coordinator weakly and do
 * nothing for it once it is gone. Banners go through `addBanner` and `removeBanner`, which both
 * end in `layoutBanners`.
 */
#include "pivla/window/VMOverlayCoordinator.h"
#include "pivla/log/RunnerNotifications.h"
#include "base/Log.h"
#include "pivla/window/GuestWindow.h"

#include <cstdio>
#include <cstdlib>

#include "pivla/window/GuestWindowController.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/ui/Animation.h"
#include "vmm/display/policies/BootSplashRules.h"
#include "vmm/display/policies/ViewSettingsKey.h"

namespace pivla {


namespace {

constexpr const char* kPauseChanged = RunnerNotifications::guestPauseChanged;
constexpr const char* kShuttingDown = RunnerNotifications::guestShuttingDown;
constexpr const char* kRunnerSuite = "com.kelto.pivla";
// Starts with the closing quotation mark: users put the opening mark and the machine's name in
// front, so "Windows 11" becomes “Windows 11” followed by the sentence.
constexpr const char* kAutoPauseTail = "” kullanılmadığında kaynak tasarrufu için otomatik duraklatılır";

std::shared_ptr<UserDefaults> runnerDefaults() {
  // Falls back to the standard defaults when the suite cannot be opened, so callers need no null
  // check.
  if (auto suite = UserDefaults::suite(kRunnerSuite)) return suite;
  return UserDefaults::standard();
}

// The loop's clock counts nanoseconds: 1,500,000,000 becomes 1.5. It serves for differences here,
// not as a time of day.
double nowSeconds() { return double(runloop::Loop::current()->now()) / 1e9; }

}  // namespace

const VMOverlayCoordinator::Roles& VMOverlayCoordinator::roles() const {
  // A static empty set, so the reference stays valid and callers test the single roles without
  // asking whether there are hooks.
  static const Roles none;
  return hooks_ ? hooks_->overlay : none;
}

// Null without hooks or without a pause role; `paused` and `guestShuttingDown` then both answer
// false.
WindowPause* VMOverlayCoordinator::pause() const { return hooks_ ? hooks_->pause : nullptr; }
bool VMOverlayCoordinator::paused() const { return pause() && pause()->paused(); }
bool VMOverlayCoordinator::guestShuttingDown() const { return pause() && pause()->shuttingDown(); }

std::shared_ptr<VMOverlayCoordinator> VMOverlayCoordinator::install(GuestWindowController& controller) {
  // A second call returns the coordinator already there, so views and observers are not made
  // twice.
  if (controller.overlays) return controller.overlays;
  auto c = std::shared_ptr<VMOverlayCoordinator>(new VMOverlayCoordinator());
  // Registered before `init`, so that `attached` already finds the coordinator while `init` runs
  // the roles' factories. It must also be owned by a shared pointer by then, because `init` takes
  // weak references to itself.
  controller.overlays = c;
  c->init(controller);
  return c;
}

std::shared_ptr<VMOverlayCoordinator> VMOverlayCoordinator::attached(const GuestWindowController* controller) {
  return controller ? controller->overlays : nullptr;
}

VMOverlayCoordinator::~VMOverlayCoordinator() {
  for (auto token : observers) notify::NotificationCenter::defaultCenter().removeObserver(token);
  if (startingTimer) startingTimer->invalidate();
}

std::string VMOverlayCoordinator::autoPauseFlagKey(const std::string& viewKey) {
  // One flag per view key: the key "vm1" gives "dontShowAgain.autoPauseBanner.vm1".
  return "dontShowAgain.autoPauseBanner." + viewKey;
}

void VMOverlayCoordinator::init(GuestWindowController& owner) {
  auto& view = *owner.view;
  controller = std::static_pointer_cast<GuestWindowController>(owner.shared_from_this());
  // Borrowed from the controller, not owned. Set before the first use of `roles()`, which would
  // otherwise answer with the empty set.
  hooks_ = &owner.hooks();
  settings = owner.settings();
  std::weak_ptr<VMOverlayCoordinator> weak = weak_from_this();
  pausedView = PausedOverlayView::make(view.bounds());
  hud = StatusHUDView::make(view.bounds());
  bannerStack = ui::NSView::make(CGRect(0, 0, view.frame().width(), 0));
  if (roles().tools) toolsOverlay = roles().tools->makeOverlay();
  owner.pausedOverlay = pausedView;

  const std::string demo = settings.demo.value_or("");
  // A prefix test: "bootsplash-x" matches, "xbootsplash" does not.
  const bool demoSplash = demo.rfind("bootsplash", 0) == 0;
  if ((owner.info.showSplash || demoSplash) && roles().policies) {
    bootSplash = roles().policies->makeBootSplash(*this, owner, demoSplash);
  }

  pin(pausedView);
  if (toolsOverlay) pin(toolsOverlay);
  pin(hud);
  if (toolsOverlay) {
    toolsOverlay->onHide = [weak] {
      auto c = weak.lock();
      if (c && c->roles().tools) c->roles().tools->overlayHiddenByUser();
    };
  }
  owner.content->attachBanners(bannerStack);
  // Resuming does not hide the overlay here; it goes when the pause notification arrives and
  // `paused()` has become false.
  pausedView->onResume = [weak] {
    auto c = weak.lock();
    if (c && c->pause()) c->pause()->resumeByUser();
  };

  auto& center = notify::NotificationCenter::defaultCenter();
  // Delivered on the main queue, since the handlers touch views. The tokens are kept for the
  // destructor to remove.
  observers.push_back(center.addObserver(kPauseChanged, nullptr, runloop::DispatchQueue::main(),
                                         [weak](const notify::Notification&) {
                                           if (auto c = weak.lock()) c->pauseChanged();
                                         }));
  observers.push_back(center.addObserver(kShuttingDown, nullptr, runloop::DispatchQueue::main(),
                                         [weak](const notify::Notification&) {
                                           if (auto c = weak.lock()) c->shuttingDown();
                                         }));

  const Roles& r = roles();
  if (r.tools) {
    tools = r.tools->makeBanner(*this, owner);
    toolsUpdater = r.tools->makeUpdater(*this, owner);
  }
  if (r.policies) {
    gpu3DGuard = r.policies->makeGPU3DGuard(*this, owner);
    gpu3DDesktop = r.policies->makeGPU3DDesktop(*this, owner);
  }
  if (r.autoPause) {
    autoPause = r.autoPause->makeAutoPause(*this, owner, [weak] {
      if (auto c = weak.lock()) c->showAutoPauseBanner();
    });
  }
  if (r.policies) hiddenWindow = r.policies->makeHiddenWindow(*this, owner);

  if (!demo.empty() && pause()) pause()->enableDemoMode();
  if (pause()) pause()->installPauseIPC();
  // A demonstration chooses its own scene, so the starting HUD is not put up over it.
  if (demo.empty()) showStartingHUD();
}

void VMOverlayCoordinator::pin(const std::shared_ptr<ui::NSView>& overlay) {
  auto c = controller.lock();
  if (!c) return;
  // Pinned to the guest view's four edges: it follows every resize of the view.
  c->view->addCoveringView(overlay);
}

void VMOverlayCoordinator::updateToolsBanner() {
  if (tools) tools->update();
}

void VMOverlayCoordinator::showStartingHUD() {
  // The splash already tells the user that the guest is starting.
  if (bootSplash && bootSplash->coversStart()) return;
  const bool demo = settings.demo.has_value();
  if (!settings.agentExpected && !demo) return;
  hud->show("Başlatılıyor…", false);
  // The timer looks once a second and hides the HUD when the agent is ready or the timeout has
  // passed. An agent ready after 12.3 s is noticed at the tick around 13 s; without an agent role
  // the timeout alone ends it.
  const double timeout = settings.startingTimeout;
  const double started = nowSeconds();
  if (startingTimer) startingTimer->invalidate();
  std::weak_ptr<VMOverlayCoordinator> weak = weak_from_this();
  startingTimer = runloop::Timer::make(1.0, true, [weak, timeout, started](runloop::Timer&) {
    auto c = weak.lock();
    if (!c) return;
    const bool ready = c->roles().agent && c->roles().agent->ready();
    if (!ready && nowSeconds() - started < timeout) return;
    if (c->startingTimer) c->startingTimer->invalidate();
    c->startingTimer.reset();
    // Once the guest is shutting down the same HUD carries the shutdown text, which must stay.
    if (!c->guestShuttingDown()) c->hud->hide();
  });
  // In the common modes the timer also ticks while a menu is open or the window is being resized.
  runloop::RunLoop::main().add(startingTimer, runloop::RunLoopMode::common);
}

void VMOverlayCoordinator::pauseChanged() {
  auto c = controller.lock();
  if (!c) return;
  if (paused()) {
    // Capture and held keys are let go before the overlay takes the keyboard. The key-up events
    // would go to the overlay afterwards, and the guest would wake with keys still down.
    c->view->setCaptured(false);
    c->view->releaseHeldKeys();
    if (startingTimer) startingTimer->invalidate();
    startingTimer.reset();
    if (!guestShuttingDown()) hud->hide();
    std::optional<std::string> detail;
    // The sentence explains an automatic pause; after a pause by the user the label is emptied and
    // hidden, so no old text remains.
    if (pause() && pause()->pausedAutomatically()) detail = "“" + c->info.name + kAutoPauseTail;
    pausedView->setFrame(c->view->bounds());
    pausedView->detailLabel->setStringValue(detail.value_or(""));
    pausedView->detailLabel->setHidden(!detail);
    pausedView->layoutOverlay();
    raiseOverlays();
    setPausedOverlayVisible(true, true);
    c->win->setSubtitle("Duraklatıldı");
    // The focus moves last, after `raiseOverlays` has taken the overlay out of its superview and
    // put it back, and after it has been unhidden.
    c->win->makeFirstResponder(pausedView);
  } else {
    setPausedOverlayVisible(false, true);
    // During a shutdown the subtitle set by `shuttingDown` is kept.
    if (!guestShuttingDown()) c->win->setSubtitle("Çalışıyor");
    c->win->makeFirstResponder(c->view);
    if (roles().agent) roles().agent->scheduleTimeSync();
  }
  updateToolsBanner();
}

void VMOverlayCoordinator::shuttingDown() {
  // Stopped first, so that a late tick of the starting timer has no hold on the HUD that now shows
  // the shutdown.
  if (startingTimer) startingTimer->invalidate();
  startingTimer.reset();
  setPausedOverlayVisible(false, true);
  raiseOverlays();
  hud->show("Kapanıyor…", true);
  if (auto c = controller.lock()) c->win->setSubtitle("Kapatılıyor…");
  updateToolsBanner();
}

void VMOverlayCoordinator::setPausedOverlayVisible(bool visible, bool animated) {
  if (visible) {
    // Unhidden before the fade in, but hidden only after the fade out, because a hidden view would
    // show no fade. The cursor rectangles are renewed at both moments, as the overlay's own apply
    // only while it is there.
    pausedView->setHidden(false);
    if (auto w = pausedView->window()) w->invalidateCursorRectsForView(*pausedView);
  }
  std::weak_ptr<PausedOverlayView> weak = pausedView;
  std::weak_ptr<VMOverlayCoordinator> self = weak_from_this();
  ui::NSAnimationContext::runAnimationGroup(
      [&](ui::NSAnimationContext& ctx) {
        ctx.duration = animated ? 0.25 : 0;
        pausedView->animator()->setAlphaValue(visible ? 1 : 0);
      },
      [weak, self, visible] {
        auto overlay = weak.lock();
        auto c = self.lock();
        // A pause that came back during the fade keeps the overlay.
        if (!overlay || visible || (c && c->paused())) return;
        overlay->setHidden(true);
        if (auto w = overlay->window()) w->invalidateCursorRectsForView(*overlay);
      });
}

void VMOverlayCoordinator::raiseOverlays() {
  auto c = controller.lock();
  if (!c) return;
  // Taking a view out and adding it again puts it on top, so the order of this list is the
  // stacking order: tools lowest, then the paused overlay, the HUD highest. An overlay that is
  // missing or sits in another superview is left alone.
  for (const std::shared_ptr<ui::NSView>& overlay :
       {std::static_pointer_cast<ui::NSView>(toolsOverlay), std::static_pointer_cast<ui::NSView>(pausedView),
        std::static_pointer_cast<ui::NSView>(hud)}) {
    if (!overlay || overlay->superview() != c->view) continue;
    overlay->removeFromSuperview();
    overlay->setFrame(c->view->bounds());
    c->view->addSubview(overlay);
  }
}

void VMOverlayCoordinator::setToolsOverlayShown(bool shown) {
  auto c = controller.lock();
  if (!c || !toolsOverlay || toolsOverlay->isShown() == shown) return;
  if (!shown) {
    toolsOverlay->setShown(false, true);
    // The guest view gets the keyboard back only if the tools overlay held it; focus that has
    // moved elsewhere, such as to the paused overlay, is not taken away.
    if (c->win->firstResponder() == toolsOverlay) c->win->makeFirstResponder(c->view);
    base::logInfo(base::LogTag::toolsKeyboard, "kurulum katmanı kalktı");
    return;
  }
  c->view->setCaptured(false);
  raiseOverlays();
  toolsOverlay->setShown(true, true);
  c->win->makeFirstResponder(toolsOverlay);
  base::logInfo(base::LogTag::toolsKeyboard, "kurulum katmanı gösterildi; Mac girdisi yutuluyor");
}

void VMOverlayCoordinator::layoutBanners() {
  // Top to bottom in order of arrival, each as wide as the strip; a banner takes the height its
  // text needs at that width, so the widths come first.
  auto stack = [this](double width) {
    double height = 0;
    for (const auto& b : banners_) {
      // The height passed in matters for views other than `VMBannerView`, which works out its own;
      // the height is therefore read back after the call.
      b->setFrame(CGRect(0, 0, width, b->frame().height()));
      height += b->frame().height();
    }
    bannerStack->setFrameSize(CGSize{width, height});
    // The origin is at the bottom, so the first banner gets the highest position. Heights of 40
    // and 54 make a strip of 94, with the first banner at 54 and the second at 0.
    double top = height;
    for (const auto& b : banners_) {
      top -= b->frame().height();
      b->setFrameOrigin(CGPoint{0, top});
    }
  };
  const double width = bannerStack->frame().width();
  stack(width);
  bannerStack->setHidden(banners_.empty());
  if (auto c = controller.lock()) c->content->layoutViews();
  // The content view gave the strip its width; the heights may follow it.
  if (bannerStack->frame().width() != width) {
    stack(bannerStack->frame().width());
    if (auto c = controller.lock()) c->content->layoutViews();
  }
}

void VMOverlayCoordinator::addBanner(const std::shared_ptr<ui::NSView>& banner) {
  if (!banner) return;
  for (const auto& b : banners_) {
    // Adding a banner that is still listed changes nothing, and that includes one which is fading
    // out.
    if (b == banner) return;
  }
  raiseOverlays();
  banner->setAlphaValue(0);
  banners_.push_back(banner);
  bannerStack->addSubview(banner);
  layoutBanners();
  // After the layout, because the strip has its new height only then.
  if (auto c = controller.lock()) c->growWindowForBanners();
  ui::NSAnimationContext::runAnimationGroup([&](ui::NSAnimationContext& ctx) {
    ctx.duration = 0.2;
    banner->animator()->setAlphaValue(1);
  });
}

void VMOverlayCoordinator::removeBanner(const std::shared_ptr<ui::NSView>& banner) {
  if (!banner) return;
  // Forgotten at once, not after the fade, so `showAutoPauseBanner` can put up a new one
  // meanwhile.
  if (autoPauseBanner && autoPauseBanner == banner) autoPauseBanner.reset();
  std::weak_ptr<VMOverlayCoordinator> weak = weak_from_this();
  ui::NSAnimationContext::runAnimationGroup(
      [&](ui::NSAnimationContext& ctx) {
        ctx.duration = 0.15;
        banner->animator()->setAlphaValue(0);
      },
      [weak, banner] {
        // The banner stays listed until the fade ends, so its neighbours do not move under it. The
        // callback holds it strongly and takes it off the screen even when the coordinator is
        // gone.
        auto c = weak.lock();
        if (c) std::erase(c->banners_, banner);
        banner->removeFromSuperview();
        if (!c) return;
        c->layoutBanners();
        if (auto w = c->controller.lock()) w->growWindowForBanners();
      });
}

void VMOverlayCoordinator::showAutoPauseBanner() {
  auto c = controller.lock();
  // One auto-pause banner at a time; further calls are ignored while it is up.
  if (!c || autoPauseBanner) return;
  const std::string flagKey = autoPauseFlagKey(settings.display.viewKey);
  auto defaults = runnerDefaults();
  if (defaults->boolForKey(flagKey)) return;
  auto banner = VMBannerView::make("pause.circle.fill", "“" + c->info.name + kAutoPauseTail, false);
  std::weak_ptr<VMOverlayCoordinator> weak = weak_from_this();
  // The banner stores its buttons' actions, so an action holding it strongly would keep it alive
  // forever.
  std::weak_ptr<VMBannerView> weakBanner = banner;
  banner->addButton("Bir daha gösterme", VMBannerView::ButtonStyle::link, [weak, weakBanner, flagKey] {
    // Needs neither the coordinator nor the banner, so the choice is stored even if one of them
    // has gone.
    runnerDefaults()->set(true, flagKey);
    auto self = weak.lock();
    if (auto b = weakBanner.lock(); self && b) self->removeBanner(b);
  });
  banner->addButton("Kapat", VMBannerView::ButtonStyle::close, [weak, weakBanner] {
    auto self = weak.lock();
    if (auto b = weakBanner.lock(); self && b) self->removeBanner(b);
  });
  autoPauseBanner = banner;
  addBanner(banner);
}

}  // namespace pivla
