/*
 * Passes each banner call on to the coordinator attached to the window controller at that moment.
 */
#include "pivla/seamless/start/CoordinatorOverlay.h"

#include "pivla/seamless/start/StartBanners.h"
#include "pivla/window/VMOverlayCoordinator.h"

namespace pivla::seamless {

bool CoordinatorOverlay::exists() const { return VMOverlayCoordinator::attached(controller_) != nullptr; }

std::shared_ptr<ui::NSView> CoordinatorOverlay::makeBanner(const BannerSpec& spec) { return makeBannerView(spec); }

// Without a coordinator the banner is dropped silently, not queued for a later one, so a caller
// that needs to know asks exists() first.
void CoordinatorOverlay::addBanner(const std::shared_ptr<ui::NSView>& view) {
  if (auto c = VMOverlayCoordinator::attached(controller_)) c->addBanner(view);
}

void CoordinatorOverlay::removeBanner(const std::shared_ptr<ui::NSView>& view) {
  if (auto c = VMOverlayCoordinator::attached(controller_)) c->removeBanner(view);
}

}  // namespace pivla::seamless
