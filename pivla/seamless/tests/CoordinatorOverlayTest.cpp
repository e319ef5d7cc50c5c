// The seamless start's banners on the window controller's overlay coordinator: found at each
// call (none: nothing shows), made as banner views from their `BannerSpec`, stacked and taken away.
#include "pivla/seamless/start/CoordinatorOverlay.h"
#include "pivla/seamless/start/StartBanners.h"
#include "pivla/seamless/tests/SeamlessTestSupport.h"
#include "pivla/window/VMOverlayCoordinator.h"

namespace pivla::seamlesstest {
namespace {

using CoordinatorOverlayTest = SeamlessTest;

TEST_F(CoordinatorOverlayTest, BannersGoOnTheCoordinatorAttachedAtEachCall) {
  open({}, true);
  auto coordinator = VMOverlayCoordinator::attached(parts.controller.get());
  ASSERT_TRUE(coordinator);
  seamless::CoordinatorOverlay overlay(parts.controller.get());
  EXPECT_TRUE(overlay.exists());

  seamless::BannerSpec spec;
  spec.symbol = "macwindow.on.rectangle";
  spec.text = "Kesintisiz Mod başlatılamadı";
  spec.tooltip = "Ayrıntılar";
  spec.buttons.push_back({"Kapat", seamless::BannerSpec::Style::close, [] {}});
  auto view = overlay.makeBanner(spec);
  auto banner = std::dynamic_pointer_cast<VMBannerView>(view);
  ASSERT_TRUE(banner);
  EXPECT_EQ(banner->text(), spec.text);
  EXPECT_EQ(banner->toolTip(), spec.tooltip);

  const auto before = coordinator->banners().size();
  // Without a coordinator nothing is stacked; the one attached again is found.
  parts.controller->overlays = nullptr;
  EXPECT_FALSE(overlay.exists());
  overlay.addBanner(view);
  EXPECT_EQ(coordinator->banners().size(), before);
  parts.controller->overlays = coordinator;
  EXPECT_TRUE(overlay.exists());
  overlay.addBanner(view);
  ASSERT_EQ(coordinator->banners().size(), before + 1);
  EXPECT_EQ(coordinator->banners().back(), view);
  overlay.removeBanner(view);
  loop.advance(0.2);  // after its fade-out
  loop.runUntilIdle();
  EXPECT_EQ(coordinator->banners().size(), before);

  seamless::CoordinatorOverlay none(nullptr);
  EXPECT_FALSE(none.exists());
}

}  // namespace
}  // namespace pivla::seamlesstest
