/*
 * Draws small scenes into bitmaps and checks single pixels against values worked out by hand. Most
 * tests start from whiteCanvas, which leaves black as the fill colour, so byte 0 of a probe reads
 * 0 where something was painted and 255 where the canvas is untouched. Drawing uses user space
 * with y up while bitmap rows run from the top, and at() converts between the two.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>

#include "platform/graphics/CGBitmapContext.h"

using namespace graphics;

namespace {

using Pixel = std::array<uint8_t, 4>;  // blue, green, red, fourth byte

// The pixel whose centre is nearest the user-space point (y up).
Pixel at(CGBitmapContext& ctx, double x, double y) {
  // Rows count from the top. On a canvas 40 high, (20.5, 39) is column 20 of row 40 - 1 - 39 = 0,
  // and y = 0 is row 39.
  return ctx.pixel(static_cast<int>(std::floor(x)), ctx.height() - 1 - static_cast<int>(std::floor(y)));
}

std::shared_ptr<CGBitmapContext> whiteCanvas(int w, int h, PixelLayout layout = PixelLayout::premultipliedBGRA) {
  auto ctx = CGBitmapContext::create(w, h, layout);
  ctx->setFillColor(CGColor::white(1));
  ctx->fillRect(CGRect(0, 0, w, h));
  ctx->setFillColor(CGColor::black());
  return ctx;
}

// Compares all four bytes, alpha included. The tolerance absorbs rounding and blending
// differences; 0 demands the exact colour.
void expectNear(Pixel got, Pixel want, int tolerance, const std::string& where) {
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], want[i], tolerance) << where << " byte " << i;
}

}  // namespace

TEST(CGBitmapContextTest, LayoutsPutTheBytesWhereTheyBelong) {
  struct Case {
    PixelLayout layout;
    Pixel halfRed;    // red at alpha 0.5 over a zeroed bitmap
    Pixel opaqueRed;  // opaque red
  };
  const Case cases[] = {
      // BGRA is premultiplied: half-transparent red keeps half its red.
      {PixelLayout::premultipliedBGRA, {0, 0, 128, 128}, {0, 0, 255, 255}},
      // BGRX has no alpha: the half-red is blended over black.
      {PixelLayout::bgrx, {0, 0, 128, 0}, {0, 0, 255, 0}},
  };
  for (const Case& k : cases) {
    auto ctx = CGBitmapContext::create(8, 4, k.layout);
    ASSERT_TRUE(ctx);
    // 8 pixels of 4 bytes, with no padding.
    EXPECT_EQ(ctx->bytesPerRow(), 32);
    ctx->setFillColor(CGColor::rgb(1, 0, 0, 0.5));
    ctx->fillRect(CGRect(0, 0, 4, 4));
    ctx->setFillColor(CGColor::rgb(1, 0, 0));
    ctx->fillRect(CGRect(4, 0, 4, 1));  // the bottom row in user space
    // Memory coordinates, unlike at(): row 3 is the bottom row, which the second fill covered, and
    // column 5 of row 0 lies outside both fills.
    Pixel half = ctx->pixel(1, 1), full = ctx->pixel(5, 3), untouched = ctx->pixel(5, 0);
    std::string name = toString(k.layout);
    if (k.layout == PixelLayout::bgrx) {
      half[3] = 0;  // the fourth byte of BGRX means nothing
      full[3] = 0;
      untouched[3] = 0;
    }
    expectNear(half, k.halfRed, 1, name + " half");
    expectNear(full, k.opaqueRed, 0, name + " bottom row is memory's last");
    expectNear(untouched, {0, 0, 0, 0}, 0, name + " untouched");
    // The image copy has the same bytes.
    auto image = ctx->makeImage();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->layout(), k.layout);
    EXPECT_EQ(image->pixel(5, 3)[2], 255);
  }
}

// Zero and negative edges, an edge of 32768, a stride of 36 below the 40 bytes that 10 pixels
// need, and a stride of 42 that is not a multiple of 4. The 32768 case claims a row of 131072
// bytes over a buffer of 16384, so it has to be refused before anything is written.
TEST(CGBitmapContextTest, SizesAndStridesOutsideTheLimitsAreRefused) {
  std::vector<uint8_t> memory(64 * 64 * 4);
  struct Case {
    int w, h, stride;
  };
  for (Case k : {Case{0, 10, 64}, Case{10, 0, 64}, Case{-1, 10, 64}, Case{32768, 1, 32768 * 4}, Case{10, 10, 36},
                 Case{10, 10, 42}}) {
    EXPECT_FALSE(CGBitmapContext::create(memory.data(), k.w, k.h, k.stride, PixelLayout::bgrx))
        << k.w << "x" << k.h << " stride " << k.stride;
    // The overload without caller memory picks its own stride, so the two cases that are wrong
    // only in their stride are left out; the four with a bad size must fail here as well.
    if (k.stride % 4 == 0 && k.stride >= k.w * 4) {
      EXPECT_FALSE(CGBitmapContext::create(k.w, k.h, PixelLayout::bgrx)) << k.w << "x" << k.h;
    }
  }
  EXPECT_FALSE(CGBitmapContext::create(nullptr, 4, 4, 16, PixelLayout::bgrx));
}

TEST(CGBitmapContextTest, DrawsIntoTheCallersMemoryWithItsStride) {
  // Rows of 6 pixels' worth of bytes for a 4-pixel-wide bitmap: the padding stays untouched.
  std::vector<uint8_t> memory(24 * 3, 0xAB);
  auto ctx = CGBitmapContext::create(memory.data(), 4, 3, 24, PixelLayout::bgrx);
  ASSERT_TRUE(ctx);
  ctx->setFillColor(CGColor::rgb(0, 0, 1));
  ctx->fillRect(CGRect(0, 0, 4, 3));
  // Drawing may not have reached the memory until data() is called, so the vector is read only
  // afterwards.
  ctx->data();  // flush
  for (int row = 0; row < 3; ++row) {
    EXPECT_EQ(memory[row * 24 + 0], 255) << row;  // blue
    EXPECT_EQ(memory[row * 24 + 2], 0) << row;    // red
    // The pixels take bytes 0 to 15 of each row, so byte 16 is the first of the padding and must
    // keep its 0xAB.
    EXPECT_EQ(memory[row * 24 + 16], 0xAB) << row;
  }
}

TEST(CGBitmapContextTest, WindingAndEvenOddDifferOnANestedSubpath) {
  for (auto rule : {CGPathFillRule::winding, CGPathFillRule::evenOdd}) {
    auto ctx = whiteCanvas(40, 40);
    ctx->addRect(CGRect(0, 0, 40, 40));
    ctx->addRect(CGRect(10, 10, 20, 20));  // same direction as the outer one
    ctx->fillPath(rule);
    EXPECT_EQ(at(*ctx, 5, 5)[0], 0);
    // Both rectangles run the same way, so the inner area has winding number 2: nonzero, hence
    // filled under winding, but even, hence a hole under evenOdd. The point (5, 5) is enclosed
    // once and filled under both.
    EXPECT_EQ(at(*ctx, 20, 20)[0], rule == CGPathFillRule::winding ? 0 : 255);
  }
}

TEST(CGBitmapContextTest, StrokesFollowWidthDashesAndTheTransformAtStrokeTime) {
  struct Case {
    std::string name;
    std::function<void(CGContext&)> setUp;
    std::vector<std::pair<CGPoint, bool>> probes;  // point, painted
  };
  // The line runs from x = 10 to 50 at y = 20. Width 6 covers y 17 to 23, and butt ends leave x =
  // 8 bare. Dashes of 4 paint 10 to 14, skip 14 to 18 and paint again from 18; a phase of 4 starts
  // inside the gap, so 12 is bare and 16 painted.
  const std::vector<Case> cases = {
      {"butt", [](CGContext& c) { c.setLineWidth(6); },
       {{{20, 20}, true}, {{20, 22.5}, true}, {{20, 24}, false}, {{8, 20}, false}}},
      {"dashes", [](CGContext& c) { c.setLineWidth(4), c.setLineDash(0, {4, 4}); },
       {{{12, 20}, true}, {{16, 20}, false}, {{20, 20}, true}}},
      {"phase", [](CGContext& c) { c.setLineWidth(4), c.setLineDash(4, {4, 4}); },
       {{{12, 20}, false}, {{16, 20}, true}}},
  };
  for (const Case& k : cases) {
    auto ctx = whiteCanvas(60, 40);
    k.setUp(*ctx);
    ctx->move({10, 20});
    ctx->addLine({50, 20});
    ctx->strokePath();
    for (auto [p, painted] : k.probes)
      EXPECT_EQ(at(*ctx, p.x, p.y)[0], painted ? 0 : 255) << k.name << " at " << p.x << "," << p.y;
  }
  // The path is fixed when added; the pen is scaled by the transform in force at the stroke.
  auto ctx = whiteCanvas(60, 40);
  ctx->move({10, 20});
  ctx->addLine({50, 20});
  ctx->scaleBy(4, 4);
  ctx->setLineWidth(2);
  ctx->strokePath();
  EXPECT_EQ(at(*ctx, 20, 23)[0], 0);   // within 4 of the line: 2 × 4 / 2
  EXPECT_EQ(at(*ctx, 20, 25)[0], 255);
  EXPECT_EQ(at(*ctx, 55, 20)[0], 255);  // the path was not scaled
}

TEST(CGBitmapContextTest, AClipHoldsUntilItsStateIsRestored) {
  auto ctx = whiteCanvas(40, 40);
  ctx->saveGState();
  ctx->addEllipse(CGRect(10, 10, 20, 20));
  ctx->clip();
  ctx->fillRect(CGRect(0, 0, 40, 40));
  EXPECT_EQ(at(*ctx, 20, 20)[0], 0);
  // The centre of this pixel is about 12 from (20, 20), beyond the circle's radius of 10, though a
  // clip to the bounding box would let it through.
  EXPECT_EQ(at(*ctx, 11, 11)[0], 255);  // inside the square, outside the circle
  ctx->restoreGState();
  ctx->setFillColor(CGColor::rgb(1, 0, 0));
  ctx->fillRect(CGRect(0, 0, 40, 40));
  expectNear(at(*ctx, 11, 11), {0, 0, 255, 255}, 0, "after restore");
  // An empty path clips everything away.
  ctx->saveGState();
  // No path has been added since the last clip. The green fill that follows must leave the red
  // untouched, and restoring removes the clip again.
  ctx->clip();
  ctx->setFillColor(CGColor::rgb(0, 1, 0));
  ctx->fillRect(CGRect(0, 0, 40, 40));
  ctx->restoreGState();
  expectNear(at(*ctx, 20, 20), {0, 0, 255, 255}, 0, "empty clip");
}

TEST(CGBitmapContextTest, LinearGradientsRunFromStartToEndAndExtendOnlyWhenAsked) {
  // Red at x = 20 to blue at x = 80. The probes half a pixel inside the ends are within 1% of the
  // pure colours and the middle is half of each, which the tolerance of 6 covers. The points 5 and
  // 95 lie outside the run: exactly an end colour when that side extends, exactly white when it
  // does not.
  auto gradient = *CGGradient::create({CGColor::rgb(1, 0, 0), CGColor::rgb(0, 0, 1)});
  struct Case {
    CGGradientDrawingOptions options;
    bool before, after;
  };
  for (Case k : {Case{{false, false}, false, false}, Case{{true, false}, true, false},
                 Case{{false, true}, false, true}, Case{{true, true}, true, true}}) {
    auto ctx = whiteCanvas(100, 10);
    ctx->drawLinearGradient(gradient, {20, 5}, {80, 5}, k.options);
    std::string name = "before " + std::to_string(k.before) + " after " + std::to_string(k.after);
    expectNear(at(*ctx, 20.5, 5), {0, 0, 255, 255}, 6, name + " start");
    expectNear(at(*ctx, 79.5, 5), {255, 0, 0, 255}, 6, name + " end");
    expectNear(at(*ctx, 50, 5), {128, 0, 128, 255}, 6, name + " middle");
    expectNear(at(*ctx, 5, 5), k.before ? Pixel{0, 0, 255, 255} : Pixel{255, 255, 255, 255}, 0, name + " before");
    expectNear(at(*ctx, 95, 5), k.after ? Pixel{255, 0, 0, 255} : Pixel{255, 255, 255, 255}, 0, name + " after");
  }
}

TEST(CGBitmapContextTest, RadialGradientsGoFromTheInnerToTheOuterCircle) {
  auto gradient = *CGGradient::create({CGColor::rgb(1, 1, 1), CGColor::rgb(0, 0, 0)});
  for (bool after : {false, true}) {
    // Starts from a zeroed bitmap rather than a white one, so an area the gradient does not reach
    // reads as four zero bytes.
    auto ctx = CGBitmapContext::create(100, 100, PixelLayout::premultipliedBGRA);
    ctx->drawRadialGradient(gradient, {50, 50}, 0, {50, 50}, 40, {false, after});
    expectNear(at(*ctx, 50, 50), {255, 255, 255, 255}, 8, "centre");
    // 20 of the 40 units of radius, hence mid grey. The corner probe at (97, 97) is about 67 from
    // the centre, well outside the circle.
    expectNear(at(*ctx, 70, 50), {128, 128, 128, 255}, 8, "halfway");
    // Beyond the outer circle: the end colour only when extending.
    expectNear(at(*ctx, 97, 97), after ? Pixel{0, 0, 0, 255} : Pixel{0, 0, 0, 0}, 0, "outside");
  }
}

TEST(CGBitmapContextTest, ShadowsAreCastByTheShapeAndBlurred) {
  auto ctx = whiteCanvas(60, 60);
  ctx->setFillColor(CGColor::rgb(1, 0, 0));
  // The shape covers x 10 to 30 and y 20 to 40, so its shadow covers x 16 to 36 and y 14 to 34.
  // The point (33, 17) is in the shadow alone, while (7, 43) would be dark if the offset were
  // applied with both signs reversed.
  ctx->setShadow({6, -6}, 0, CGColor::black());
  ctx->fillRect(CGRect(10, 20, 20, 20));
  expectNear(at(*ctx, 20, 30), {0, 0, 255, 255}, 0, "the shape over its shadow");
  expectNear(at(*ctx, 33, 17), {0, 0, 0, 255}, 0, "shadow down and right (y up)");
  expectNear(at(*ctx, 7, 43), {255, 255, 255, 255}, 0, "no shadow up and left");

  auto soft = whiteCanvas(60, 60);
  soft->saveGState();
  soft->setShadow({0, 0}, 8, CGColor::black());
  soft->setFillColor(CGColor::white(1));
  soft->fillRect(CGRect(20, 20, 20, 20));
  // A white shape on white: only the shadow's blurred edge shows, fading outwards.
  int near = at(*soft, 41, 30)[0], far = at(*soft, 46, 30)[0];
  EXPECT_LT(near, 230);
  EXPECT_GT(far, near);
  EXPECT_EQ(at(*soft, 30, 30)[0], 255);
  // Restoring the state from before the shadow stops it.
  soft->restoreGState();
  soft->setFillColor(CGColor::white(1));
  // Paints over the earlier shadow first, so that any darkness at x = 41 could come only from the
  // fill that follows.
  soft->fillRect(CGRect(0, 0, 60, 60));
  soft->fillRect(CGRect(20, 20, 20, 20));
  EXPECT_EQ(at(*soft, 41, 30)[0], 255);
}

TEST(CGBitmapContextTest, CopyReplacesTheDestination) {
  auto copy = whiteCanvas(20, 20);
  copy->setBlendMode(CGBlendMode::copy);
  copy->setFillColor(CGColor::rgb(0, 0, 1, 0.5));
  copy->fillRect(CGRect(0, 0, 10, 20));
  // Half-transparent blue in premultiplied form replaces the white. Ordinary blending would have
  // kept alpha at 255 and left about 127 in green and red.
  expectNear(at(*copy, 5, 10), {128, 0, 0, 128}, 1, "copied, not blended");
  expectNear(at(*copy, 15, 10), {255, 255, 255, 255}, 0, "outside the shape");
}

TEST(CGBitmapContextTest, ImagesLandRightSideUpWithTheAskedInterpolation) {
  // Two pixels wide, two tall: top row black then white, bottom row red then blue.
  const std::vector<uint8_t> px = {0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 255, 255, 255, 0, 0, 255};
  auto image = CGImage::create(2, 2, 8, PixelLayout::premultipliedBGRA, px);
  ASSERT_TRUE(image);
  auto ctx = whiteCanvas(40, 40);
  // Each source pixel becomes a 20 by 20 block. The probes sit on either side of the edge at x =
  // 20, so any blending between neighbours would show against the tolerance of 0.
  ctx->setInterpolationQuality(CGInterpolationQuality::none);
  ctx->drawImage(*image, CGRect(0, 0, 40, 40));
  expectNear(at(*ctx, 19.5, 39), {0, 0, 0, 255}, 0, "top left");
  expectNear(at(*ctx, 20.5, 39), {255, 255, 255, 255}, 0, "top right");
  expectNear(at(*ctx, 19.5, 0), {0, 0, 255, 255}, 0, "bottom left");
  expectNear(at(*ctx, 20.5, 0), {255, 0, 0, 255}, 0, "bottom right");

  auto smooth = whiteCanvas(40, 40);
  smooth->setInterpolationQuality(CGInterpolationQuality::high);
  smooth->drawImage(*image, CGRect(0, 0, 40, 40));
  int mid = at(*smooth, 20, 39)[0];
  EXPECT_GT(mid, 40);  // black and white blend across the middle
  EXPECT_LT(mid, 215);
}

TEST(CGBitmapContextTest, ShrinkingAveragesUnlessInterpolationIsOff) {
  // A one-pixel black and white checkerboard shrunk eightfold.
  std::vector<uint8_t> px(32 * 32 * 4);
  // Adjacent pixels alternate between black and white. Each pixel of the 4 by 4 result stands for
  // 8 by 8 source pixels, 32 of each colour, whose average is 127.5; with interpolation off a
  // single source pixel is taken, so the value is pure black or white.
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      uint8_t v = (x + y) % 2 ? 255 : 0;
      uint8_t* p = &px[(y * 32 + x) * 4];
      p[0] = p[1] = p[2] = v;
      p[3] = 255;
    }
  auto image = CGImage::create(32, 32, 128, PixelLayout::bgrx, px);
  ASSERT_TRUE(image);
  for (auto q : {CGInterpolationQuality::medium, CGInterpolationQuality::high, CGInterpolationQuality::none}) {
    auto ctx = whiteCanvas(4, 4);
    ctx->setInterpolationQuality(q);
    ctx->drawImage(*image, CGRect(0, 0, 4, 4));
    int v = at(*ctx, 1.5, 1.5)[0];
    if (q == CGInterpolationQuality::none) EXPECT_TRUE(v == 0 || v == 255) << v;
    else EXPECT_NEAR(v, 128, 12) << static_cast<int>(q);
  }
}

TEST(CGBitmapContextTest, TextIsDrawnInsideItsMeasuredBox) {
  NSFont font = NSFont::systemFont(26, NSFont::Weight::semibold);
  CGSize box = textSize("Duraklatıldı", font);
  EXPECT_GT(box.width, 100);
  EXPECT_GT(box.height, 26);
  EXPECT_LT(box.height, 40);
  EXPECT_GT(textSize("Duraklatıldı", NSFont::systemFont(13)).width, 0);
  // Half the point size should give about half the width; dividing by 1.5 leaves slack. The
  // two-line text is likewise compared with 1.5 line heights rather than 2.
  EXPECT_LT(textSize("Duraklatıldı", NSFont::systemFont(13)).width, box.width / 1.5);
  EXPECT_GT(textSize("a\nb", font).height, box.height * 1.5);

  auto ctx = whiteCanvas(240, 60);
  CGSize drawn = ctx->drawText("Duraklatıldı", {10, 10}, font, CGColor::black());
  // Exact equality holds only while drawing and measuring share the same layout settings.
  EXPECT_EQ(drawn, box);
  int inside = 0, outside = 0;
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 240; ++x) {
      bool dark = at(*ctx, x + 0.5, y + 0.5)[0] < 128;
      // The box starts at the drawing origin (10, 10) and is widened by about a pixel on each side
      // for the soft edges of the glyphs.
      bool inBox = x >= 9 && x <= 10 + box.width + 1 && y >= 9 && y <= 10 + box.height + 1;
      (inBox ? inside : outside) += dark;
    }
  EXPECT_GT(inside, 200);
  EXPECT_EQ(outside, 0);
  // Glyphs stand upright: the capital D's stem reaches higher than the baseline's descenders.
  int topInk = -1, bottomInk = 1000;
  for (int y = 0; y < 60; ++y)
    for (int x = 10; x < 30; ++x)
      if (at(*ctx, x + 0.5, y + 0.5)[0] < 128) topInk = std::max(topInk, y), bottomInk = std::min(bottomInk, y);
  EXPECT_GT(topInk, 10 + box.height / 2);
  EXPECT_GT(bottomInk, 10);
}

TEST(CGBitmapContextTest, DamagedTextAndUnusableTransformsDrawNothingAndBreakNothing) {
  auto ctx = whiteCanvas(40, 40);
  // The length is given explicitly. The bytes 0xff and 0xfe cannot occur in UTF-8, and 0xc3 starts
  // a two-byte character that is cut off.
  ctx->drawText(std::string("\xff\xfe bad \xc3", 8), {2, 2}, NSFont::systemFont(10), CGColor::black());
  ctx->saveGState();
  // Flattens x to nothing, so the transform has no inverse. The stroke and the gradient are both
  // tried under it, and restoring brings the usable transform back before the path with a NaN
  // coordinate.
  ctx->scaleBy(0, 1);
  ctx->move({0, 0});
  ctx->addLine({40, 40});
  ctx->strokePath();
  ctx->drawLinearGradient(*CGGradient::create({CGColor::black()}), {0, 0}, {1, 1}, {true, true});
  ctx->restoreGState();
  ctx->move({0, 0});
  ctx->addLine({std::nan(""), 3});
  ctx->fillPath();
  // The context still draws afterwards.
  ctx->setFillColor(CGColor::rgb(0, 1, 0));
  // An error that stuck to the context after any of the steps above would leave this square
  // unpainted.
  ctx->fillRect(CGRect(30, 30, 10, 10));
  expectNear(at(*ctx, 35, 35), {0, 255, 0, 255}, 0, "still drawing");
}

TEST(CGBitmapContextTest, SystemColoursDependOnTheAppearance) {
  for (SystemColor c : {SystemColor::label, SystemColor::secondaryLabel, SystemColor::windowBackground}) {
    CGColor light = resolve(c, Appearance::aqua), dark = resolve(c, Appearance::darkAqua);
    EXPECT_NE(light, dark) << toString(c);
  }
  // Text colours read against their own appearance's background: dark text on light, light on dark.
  auto luminance = [](CGColor c) { return (0.2126 * c.red + 0.7152 * c.green + 0.0722 * c.blue); };
  EXPECT_LT(luminance(resolve(SystemColor::label, Appearance::aqua)),
            luminance(resolve(SystemColor::windowBackground, Appearance::aqua)));
  EXPECT_GT(luminance(resolve(SystemColor::label, Appearance::darkAqua)),
            luminance(resolve(SystemColor::windowBackground, Appearance::darkAqua)));
}
