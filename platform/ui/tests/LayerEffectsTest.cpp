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


TEST_F(LayerEffectsTest, AFadeTransitionDissolvesTheOldContentsIntoTheNewOverItsDuration) {
  auto view = layered(CGRect(0, 0, 20, 20), NSColor::black());
  auto& layer = *view->layer();
  layer.setContents(NSImage::filled(4, 4, NSColor{1, 0, 0, 1}));
  ASSERT_EQ(pixel(*cacheDisplay(*view), 10, 10)[2], 255);
  CATransition fade;
  fade.duration = 0.4;
  layer.addAnimation(fade, "fade");
  layer.setContents(NSImage::filled(4, 4, NSColor{0, 0, 1, 1}));
  EXPECT_EQ(layer.animationKeys(), std::vector<std::string>{"fade"});
  // At once the old picture still shows whole.
  auto start = pixel(*cacheDisplay(*view), 10, 10);
  EXPECT_GE(start[2], 250);
  EXPECT_LE(start[0], 5);
  loop.advance(0.201);  // just past the step drawn halfway
  auto mid = pixel(*cacheDisplay(*view), 10, 10);
  EXPECT_NEAR(mid[2], 128, 8) << "half the red is left";
  EXPECT_NEAR(mid[0], 128, 8) << "half the blue has come in";
  EXPECT_EQ(mid[3], 255) << "a dissolve of two opaque pictures stays opaque";
  loop.advance(0.25);
  EXPECT_TRUE(layer.animationKeys().empty());
  auto end = pixel(*cacheDisplay(*view), 10, 10);
  EXPECT_EQ(end[0], 255);
  EXPECT_EQ(end[2], 0);

  // A second transition started part-way dissolves from what is drawn at that moment; without
  // one, a change shows at once.
  layer.addAnimation(fade, "fade");
  layer.setContents(NSImage::filled(4, 4, NSColor{0, 1, 0, 1}));
  loop.advance(0.201);
  layer.addAnimation(fade, "fade");
  layer.setContents(NSImage::filled(4, 4, NSColor{1, 0, 0, 1}));
  auto taken = pixel(*cacheDisplay(*view), 10, 10);
  EXPECT_NEAR(taken[0], 128, 8);
  EXPECT_NEAR(taken[1], 128, 8);
  EXPECT_LE(taken[2], 5);
  loop.advance(0.5);
  layer.setContents(NSImage::filled(4, 4, NSColor{0, 1, 0, 1}));
  EXPECT_EQ(pixel(*cacheDisplay(*view), 10, 10)[1], 255);
}

TEST_F(LayerEffectsTest, TheContentsGravityFitsTheirProportionsIntoTheBounds) {
  // A square layer on white showing a 2:1 picture, red on its left half and blue on its right.
  struct Case {
    const char* gravity;
    // Pixels from the top left, and whether each shows the red half, the blue half or the white.
    std::vector<std::pair<std::pair<int, int>, char>> probes;
  } cases[] = {
      {kCAGravityResize, {{{2, 2}, 'r'}, {{37, 37}, 'b'}}},
      // Whole within the square: a band 20 high across the middle, white above and below.
      {kCAGravityResizeAspect, {{{2, 5}, 'w'}, {{2, 20}, 'r'}, {{37, 20}, 'b'}, {{37, 35}, 'w'}}},
      // Filling the square: the middle of the picture, red on the left, blue on the right.
      {kCAGravityResizeAspectFill, {{{2, 2}, 'r'}, {{2, 37}, 'r'}, {{37, 2}, 'b'}, {{37, 37}, 'b'}}},
  };
  std::vector<uint8_t> px(size_t(8 * 4 * 4));
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x) {
      uint8_t* p = px.data() + size_t(y * 8 + x) * 4;
      p[0] = x < 4 ? 0 : 255;
      p[2] = x < 4 ? 255 : 0;
      p[3] = 255;
    }
  auto picture = std::make_shared<NSImage>(8, 4, px);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gravity);
    auto view = layered(CGRect(0, 0, 40, 40), NSColor::white());
    view->layer()->contentsGravity = c.gravity;
    view->layer()->masksToBounds = true;
    view->layer()->setContents(picture);
    auto shown = cacheDisplay(*view);
    ASSERT_TRUE(shown);
    for (const auto& [at, expected] : c.probes) {
      auto p = pixel(*shown, at.first, at.second);
      SCOPED_TRACE(std::to_string(at.first) + "," + std::to_string(at.second));
      if (expected == 'w') {
        EXPECT_TRUE(p[0] > 240 && p[1] > 240 && p[2] > 240);
      }
      if (expected == 'r') {
        EXPECT_TRUE(p[2] > 240 && p[0] < 15 && p[1] < 15);
      }
      if (expected == 'b') {
        EXPECT_TRUE(p[0] > 240 && p[2] < 15 && p[1] < 15);
      }
    }
  }
}

}  // namespace
