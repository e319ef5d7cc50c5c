// How a seamless window's surface view samples the guest's pixels.
#include <gtest/gtest.h>

#include "pivla/seamless/CoherenceSurfaceView.h"
#include "platform/surface/IOSurface.h"

namespace pivla {
namespace {

TEST(CoherenceSurfaceViewTest, AWholeNumberOfBackingPixelsPerGuestPixelStaysSharp) {
  // Without a window the backing scale counts as 2.
  struct Case {
    double scale;  // guest pixels per point
    const char* magnification;
  } cases[] = {
      {2, ui::kCAFilterNearest},  {1, ui::kCAFilterNearest}, {1.5, ui::kCAFilterLinear},
      {4, ui::kCAFilterLinear},   {0, ui::kCAFilterLinear},  {-1, ui::kCAFilterLinear},
  };
  for (const auto& c : cases) {
    auto view = CoherenceSurfaceView::make({0, 0, 64, 48});
    ASSERT_TRUE(view->layer());
    EXPECT_EQ(view->layer()->magnificationFilter, ui::kCAFilterNearest);
    EXPECT_EQ(view->layer()->minificationFilter, ui::kCAFilterLinear);
    auto pixels = surface::IOSurface::make({64, 48, 4, 0, 0, surface::IOSurface::formatBGRA});
    ASSERT_TRUE(pixels);
    view->setContents(pixels, {0, 0, 1, 1}, c.scale);
    EXPECT_EQ(view->layer()->magnificationFilter, c.magnification) << "scale " << c.scale;
    EXPECT_EQ(view->layer()->minificationFilter, ui::kCAFilterLinear) << "scale " << c.scale;
  }
}

}  // namespace
}  // namespace pivla
