/*
 * Makes the controllers the overlay coordinator keeps and wraps each in a VMOverlayPolicy, so that
 * the controller lives as long as its policy. The 3D controllers just need holding, the
 * hidden-window wrapper passes update() on, and the splash wrapper answers whether the start is
 * still covered. install() puts the factory into the hooks and has to run before a coordinator
 * asks for its policies.
 */
#include "pivla/window/WindowPolicies.h"

#include "pivla/window/BootSplashController.h"
#include "pivla/window/GPU3DBanners.h"
#include "pivla/window/GuestWindowController.h"
#include "pivla/window/HiddenWindowController.h"
#include "pivla/window/PreviewWriters.h"
#include "pivla/window/VMOverlayCoordinator.h"

namespace pivla::WindowPolicies {

namespace {

// Keeps the splash for the coordinator; it covers the start until it leaves.
class BootSplashPolicy : public VMOverlayPolicy {
 public:
  explicit BootSplashPolicy(std::shared_ptr<BootSplashController> s) : splash(std::move(s)) {}
  // Asks the view each time, so the answer turns false as soon as the splash is dismissed.
  bool coversStart() const override { return !splash->view()->isDismissed(); }
  std::shared_ptr<BootSplashController> splash;
};

class HiddenWindowPolicy : public VMOverlayPolicy {
 public:
  explicit HiddenWindowPolicy(std::shared_ptr<HiddenWindowController> c) : controller(std::move(c)) {}
  void update() override { controller->update(); }
  std::shared_ptr<HiddenWindowController> controller;
};

// The window's own controllers, each made only when the window's settings want it.
class OwnWindowPolicies final : public VMWindowPolicies {
 public:
  std::shared_ptr<VMOverlayPolicy> makeGPU3DDesktop(VMOverlayCoordinator& coordinator,
                                                    GuestWindowController& controller) override {
    auto c = GPU3DDesktopWatchController::make(coordinator, controller.settings());
    // The null is passed on as it is: a HeldPolicy around an empty pointer would look like a
    // policy that exists.
    return c ? std::make_shared<HeldPolicy<std::shared_ptr<GPU3DDesktopWatchController>>>(c) : nullptr;
  }
  std::shared_ptr<VMOverlayPolicy> makeGPU3DGuard(VMOverlayCoordinator& coordinator,
                                                  GuestWindowController& controller) override {
    auto c = GPU3DGuardBannerController::make(coordinator, controller, controller.settings());
    return c ? std::make_shared<HeldPolicy<std::shared_ptr<GPU3DGuardBannerController>>>(c) : nullptr;
  }
  std::shared_ptr<VMOverlayPolicy> makeHiddenWindow(VMOverlayCoordinator&, GuestWindowController& controller) override {
    return std::make_shared<HiddenWindowPolicy>(
        HiddenWindowController::make(controller.settings().napAllowed, controller.win, controller.view));
  }
  std::shared_ptr<VMOverlayPolicy> makeBootSplash(VMOverlayCoordinator& coordinator, GuestWindowController& controller,
                                                  bool demo) override {
    // The splash's readiness check holds its own pointer to the agent. A run without an agent
    // counts as not ready.
    std::shared_ptr<const OverlayAgent> agent = coordinator.roles().agent;
    auto splash = BootSplashController::start(controller.view, controller.info.name, controller.settings(), demo,
                                              controller.info.previewWriters
                                                  ? controller.info.previewWriters->preview()
                                                  : nullptr,
                                              controller.splashSlot(),
                                              [agent] { return agent && agent->ready(); },
                                              controller.info.splashUntilFirstPicture);
    // Weak, because the coordinator keeps the policy, the policy the splash and the splash this
    // handler; a strong pointer would close the circle and none of them would be freed.
    std::weak_ptr<VMOverlayCoordinator> weak = coordinator.weak_from_this();
    // The handler start() may have set is copied into the new one before the assignment replaces
    // it, and it runs first.
    splash->onHidden = [inner = splash->onHidden, weak](BootSplashController::Reason reason) {
      if (inner) inner(reason);
      // The tools banner waited for the splash.
      if (auto c = weak.lock()) c->updateToolsBanner();
    };
    return std::make_shared<BootSplashPolicy>(splash);
  }
};

}  // namespace

void install(GuestWindowHooks& hooks) { hooks.overlay.policies = std::make_shared<OwnWindowPolicies>(); }

}  // namespace pivla::WindowPolicies
