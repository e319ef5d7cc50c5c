#include "pivla/window/WindowPolicies.h"

#include "pivla/window/BootSplashController.h"
#include "pivla/window/GuestWindowController.h"
#include "pivla/window/PreviewWriter.h"
#include "pivla/window/VMOverlayCoordinator.h"

namespace pivla::WindowPolicies {

namespace {

// Keeps the splash for the coordinator; it covers the start until it leaves.
class BootSplashPolicy : public VMOverlayPolicy {
 public:
  explicit BootSplashPolicy(std::shared_ptr<BootSplashController> s) : splash(std::move(s)) {}
  bool coversStart() const override { return !splash->view()->isDismissed(); }
  std::shared_ptr<BootSplashController> splash;
};

}  // namespace

void install() {
  VMOverlayCoordinator::factories().bootSplash =
      [](VMOverlayCoordinator& coordinator, GuestWindowController& controller,
         const VMOverlayCoordinator::Environment& env, bool demo) -> std::shared_ptr<VMOverlayPolicy> {
    auto splash = BootSplashController::start(controller.view, controller.info.name, env, demo, PreviewWriter::preview());
    std::weak_ptr<VMOverlayCoordinator> weak = coordinator.weak_from_this();
    splash->onHidden = [inner = splash->onHidden, weak](BootSplashController::Reason reason) {
      if (inner) inner(reason);
      // The tools banner waited for the splash.
      if (auto c = weak.lock()) c->updateToolsBanner();
    };
    return std::make_shared<BootSplashPolicy>(splash);
  };
}

}  // namespace pivla::WindowPolicies
