#pragma once
// Banners of the seamless start as the runner's banner view.
#include <memory>

#include "pivla/seamless/start/SeamlessStartHost.h"
#include "pivla/window/VMBannerView.h"

namespace pivla::seamless {

// A banner view with the given symbol, text, tooltip and buttons, in order.
std::shared_ptr<VMBannerView> makeBannerView(const BannerSpec& spec);

}  // namespace pivla::seamless
