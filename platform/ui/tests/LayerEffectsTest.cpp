// What a layer draws beyond its fill: fades of its opacity and background colour, its shadow
// and a dashed border, read back from the view's picture.
#include <gtest/gtest.h>

#include <array>

#include "platform/ui/Animation.h"
#include "platform/ui/ViewDisplay.h"
#include "platform/ui/tests/UITestSupport.h"

namespace {

using namespace ui;
using uitest::UITest;

class LayerEffectsTest : public UITest {
 protected:
  // The premultiplied pixel at (x, y) from the top left: blue, green, red, alpha.
  static std::array<int, 4> pixel(const NSImage& image, int x, int y) {
    const uint8_t* p = image.bytes().data() + size_t(y) * size_t(image.bytesPerRow()) + size_t(x) * 4;
    return {p[0], p[1], p[2], p[3]};
  }
  std::shared_ptr<NSView> layered(CGRect frame, NSColor colour) {
    auto v = NSView::make(frame);
    v->setWantsLayer(true);
    v->layer()->backgroundColor = colour;
    return v;
  }
};

TEST_F(LayerEffectsTest, OpacityAndBackgroundColourChangedInAnAnimationAreDrawnOverItsDuration) {
  auto view = layered(CGRect(0, 0, 20, 20), NSColor{1, 0, 0, 1});
  auto& layer = *view->layer();
  NSAnimationContext::runAnimationGroup([&](NSAnimationContext& ctx) {
    ctx.duration = 0.4;
    layer.setBackgroundColor(NSColor{0, 0, 1, 1});
    layer.setOpacity(0.5f);
  });
  EXPECT_EQ(layer.backgroundColor, (NSColor{0, 0, 1, 1})) << "the model lands at once";
  EXPECT_EQ(layer.opacity, 0.5f);
  loop.advance(0.201);  // just past the step drawn halfway
  EXPECT_NEAR(layer.presentationOpacity(), 0.75, 0.01);
  ASSERT_TRUE(layer.presentationBackgroundColor());
  EXPECT_NEAR(layer.presentationBackgroundColor()->red, 0.5, 0.01);
  EXPECT_NEAR(layer.presentationBackgroundColor()->blue, 0.5, 0.01);
  // Drawn halfway: half red, half blue, three quarters opaque.
  auto mid = cacheDisplay(*view);
  ASSERT_TRUE(mid);
  const auto m = pixel(*mid, 10, 10);
  EXPECT_NEAR(m[3], 191, 4);
  EXPECT_NEAR(m[2], 96, 5);
  EXPECT_NEAR(m[0], 96, 5);
  loop.advance(0.25);
  EXPECT_EQ(layer.presentationOpacity(), 0.5f);
  EXPECT_EQ(layer.presentationBackgroundColor(), layer.backgroundColor);
  const auto end = pixel(*cacheDisplay(*view), 10, 10);
  EXPECT_NEAR(end[0], 128, 3);
  EXPECT_EQ(end[2], 0);

  // Outside an animation both are drawn at once; a colour that goes away fades out in its hue.
  layer.setOpacity(1);
  EXPECT_EQ(layer.presentationOpacity(), 1);
  NSAnimationContext::runAnimationGroup([&](NSAnimationContext& ctx) {
    ctx.duration = 0.4;
    layer.setBackgroundColor(std::nullopt);
  });
  loop.advance(0.201);  // just past the step drawn halfway
  ASSERT_TRUE(layer.presentationBackgroundColor());
  EXPECT_EQ(layer.presentationBackgroundColor()->blue, 1);
  EXPECT_NEAR(layer.presentationBackgroundColor()->alpha, 0.5, 0.01);
  loop.advance(0.25);
  EXPECT_FALSE(layer.presentationBackgroundColor());
}

TEST_F(LayerEffectsTest, AShadowFallsOutsideTheViewBelowItsOffset) {
  auto container = layered(CGRect(0, 0, 120, 120), NSColor::white());
  auto card = layered(CGRect(30, 40, 60, 40), NSColor{0, 0.5, 0, 1});
  container->addSubview(card);
  auto before = cacheDisplay(*container);
  ASSERT_TRUE(before);
  // Card from x 30 to 90, y (from the top) 40 to 80; the shadow moves 6 points down.
  EXPECT_EQ(pixel(*before, 60, 84), (std::array<int, 4>{255, 255, 255, 255}));

  auto& l = *card->layer();
  l.shadowColor = NSColor::black();
  l.shadowOpacity = 0.8f;
  l.shadowRadius = 4;
  l.shadowOffset = CGSize{0, -6};
  auto shadowed = cacheDisplay(*container);
  ASSERT_TRUE(shadowed);
  const auto below = pixel(*shadowed, 60, 84), above = pixel(*shadowed, 60, 37), far = pixel(*shadowed, 60, 110);
  EXPECT_LT(below[0], 150) << "dark just below the card";
  EXPECT_GT(above[0], below[0] + 40) << "lighter above it, against the offset";
  EXPECT_EQ(far, (std::array<int, 4>{255, 255, 255, 255})) << "nothing beyond the blur";
  EXPECT_EQ(pixel(*shadowed, 60, 60), (std::array<int, 4>{0, 128, 0, 255})) << "the card itself on top";
  // A hidden card casts none.
  card->setHidden(true);
  EXPECT_EQ(pixel(*cacheDisplay(*container), 60, 84), (std::array<int, 4>{255, 255, 255, 255}));
}

TEST_F(LayerEffectsTest, ADashedBorderLeavesGapsAlongItsLine) {
  auto view = layered(CGRect(0, 0, 100, 20), NSColor::white());
  auto& l = *view->layer();
  l.borderWidth = 2;
  l.borderColor = NSColor::black();
  auto darkAlongTop = [&] {
    auto image = cacheDisplay(*view);
    int dark = 0;
    for (int x = 10; x < 90; ++x) dark += pixel(*image, x, 1)[0] < 128;
    return dark;
  };
  EXPECT_EQ(darkAlongTop(), 80) << "solid";
  l.borderDashPattern = {5, 4};
  const int dashed = darkAlongTop();
  // Five of every nine points are drawn.
  EXPECT_NEAR(dashed, 80 * 5 / 9, 5);
  l.borderDashPattern = {0, 0};
  EXPECT_EQ(darkAlongTop(), 80) << "a pattern without length is solid";
}

}  // namespace
