#pragma once
// The seamless start's banners on the overlay coordinator attached to a window controller,
// looked up at each call so a coordinator installed later is found; banners are made with
// makeBannerView.
//
// Main thread.
#include "pivla/seamless/start/BannerOverlay.h"

namespace pivla {
class GuestWindowController;
}

namespace pivla::seamless {

class CoordinatorOverlay : public BannerOverlay {
 public:
  // `controller` outlives this overlay (the window controller owns what holds it).
  explicit CoordinatorOverlay(const GuestWindowController* controller) : controller_(controller) {}

  bool exists() const override;
  std::shared_ptr<ui::NSView> makeBanner(const BannerSpec& spec) override;
  void addBanner(const std::shared_ptr<ui::NSView>& view) override;
  void removeBanner(const std::shared_ptr<ui::NSView>& view) override;

 private:
  const GuestWindowController* controller_;
};

}  // namespace pivla::seamless
