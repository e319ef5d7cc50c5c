#pragma once
// Banners of the seamless start as the runner's banner view, and the overlay part of the host
// filled from the window controller's overlay coordinator.
#include <memory>

#include "pivla/seamless/start/SeamlessStartHost.h"
#include "pivla/window/VMBannerView.h"

namespace pivla {
class GuestWindowController;
}

namespace pivla::seamless {

// A banner view with the given symbol, text, tooltip and buttons, in order.
std::shared_ptr<VMBannerView> makeBannerView(const BannerSpec& spec);

// The overlay coordinator attached to `controller` (looked up at each call, so a coordinator
// installed later is found); banners are made with makeBannerView.
SeamlessStartHost::Overlay overlayOf(const GuestWindowController* controller);

}  // namespace pivla::seamless
