// The pixel work of drags on 4-byte BGRX guest frames: crops clipped to the frame, covered parts
// painted in the window's own colour, sampled copies, and refreshed underlays that never write
// the surface they came from.
#include <gtest/gtest.h>

#include "pivla/seamless/CoherenceSurfaces.h"

namespace pivla {
namespace {

// A frame of `w` x `h` filled with `rgb`, with `patch` painted in `patchRgb`.
std::shared_ptr<surface::IOSurface> frame(int w, int h, uint32_t rgb, SurfaceRect patch = {}, uint32_t patchRgb = 0) {
  auto s = surface::IOSurface::make({w, h, 4, 0, 0, surface::IOSurface::formatBGRA});
  EXPECT_TRUE(s->lock(false));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const bool in = x >= patch.x && x < patch.x + patch.width && y >= patch.y && y < patch.y + patch.height;
      const uint32_t c = in ? patchRgb : rgb;
      uint8_t* p = s->baseAddress() + y * s->bytesPerRow() + x * 4;
      p[0] = c & 0xff, p[1] = (c >> 8) & 0xff, p[2] = (c >> 16) & 0xff, p[3] = 0;
    }
  s->unlock(false);
  return s;
}

uint32_t at(const ui::NSImage& image, int x, int y) {
  const uint8_t* p = &image.bytes()[size_t(y * image.bytesPerRow() + x * 4)];
  return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}
uint32_t at(surface::IOSurface& s, int x, int y) {
  EXPECT_TRUE(s.lock(true));
  const uint8_t* p = s.baseAddress() + y * s.bytesPerRow() + x * 4;
  const uint32_t c = uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
  s.unlock(true);
  return c;
}

TEST(CoherenceSurfacesTest, ACropIsClippedToTheFrameAndItsCoveredPartTakesTheWindowsColour) {
  // A blue window from x = -50 whose right part a green window covered.
  auto f = frame(200, 100, 0x0000ff, {120, 0, 80, 100}, 0x00ff00);
  for (bool fast : {true, false}) {
    SCOPED_TRACE(fast ? "dominant colour" : "sampled colour");
    auto image = cropWindowImage(*f, {-50, 10, 250, 60}, {{170, 0, 80, 60}}, fast);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->pixelsWide(), 200) << "the part off the left is not there";
    EXPECT_EQ(image->pixelsHigh(), 60);
    EXPECT_EQ(at(*image, 0, 0), 0x0000ffu);
    EXPECT_EQ(at(*image, 150, 30), 0x0000ffu) << "the covered part is painted, not green";
    EXPECT_EQ(image->bytes()[3], 0xff) << "opaque";
  }
  EXPECT_FALSE(cropWindowImage(*f, {300, 0, 50, 50}, {}, true)) << "nothing of it on the frame";
  auto wide = surface::IOSurface::make({10, 10, 2, 0, 0, 0});
  EXPECT_FALSE(cropWindowImage(*wide, {0, 0, 5, 5}, {}, true)) << "only 4-byte pixels";
}

TEST(CoherenceSurfacesTest, AnUnderlayRefreshCopiesOnlyTheDirtyRectsIntoANewSurface) {
  auto old = frame(200, 100, 0xff0000);
  auto [crop, samples] = copySurfaceCrop(*old, {50, 20, 100, 60}, 24);
  ASSERT_TRUE(crop);
  EXPECT_EQ(crop->width(), 100);
  EXPECT_EQ(crop->height(), 60);
  ASSERT_FALSE(samples.empty());
  EXPECT_EQ(samples.front().x, 62) << "cell centres, in guest pixels";
  EXPECT_EQ(samples.front().y, 32);
  EXPECT_EQ(samples.front().rgb, 0xff0000u);

  auto guest = frame(200, 100, 0x00ff00);
  auto fresh = refreshedUnderlaySurface(*crop, {50, 20, 100, 60}, *guest, {{60, 30, 10, 10}});
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, crop);
  EXPECT_EQ(at(*fresh, 10, 10), 0x00ff00u) << "guest 60,30 lands at crop-local 10,10";
  EXPECT_EQ(at(*fresh, 20, 10), 0xff0000u) << "outside the dirty rect the old picture stays";
  EXPECT_EQ(at(*crop, 10, 10), 0xff0000u) << "the shown surface is not written";
  surface::IOSurface::failNextCreations(1);
  EXPECT_FALSE(refreshedUnderlaySurface(*crop, {50, 20, 100, 60}, *guest, {{60, 30, 10, 10}}));
}

}  // namespace
}  // namespace pivla
