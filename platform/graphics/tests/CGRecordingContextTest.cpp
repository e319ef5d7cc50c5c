/*
 * Drives a recording context through path building, painting, clipping and state changes, then
 * reads back the operations it logged. Path points pass through the current transform as they are
 * added and gather in a device-space path, which a fill or stroke turns into an operation and a
 * clip into one more clip level. An operation keeps the graphics state in force when it was
 * painted, so a later restore does not alter it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "platform/graphics/CGRecordingContext.h"

using namespace graphics;
using Kind = CGRecordingContext::Kind;

TEST(CGRecordingContextTest, PathsAreFixedWhenAddedAndRestoreBringsBackTheTransform) {
  CGRecordingContext ctx({100, 100});
  ctx.saveGState();
  ctx.translateBy(10, 20);
  ctx.scaleBy(2, 3);
  ctx.addRect(CGRect(1, 1, 4, 4));
  ctx.restoreGState();
  // Drawn after the restore, the path keeps the transform it was built with.
  ctx.addRect(CGRect(1, 1, 4, 4));
  ctx.fillPath();
  ASSERT_EQ(ctx.operations().size(), 1u);
  const auto& op = ctx.operations()[0];
  // The recorded state is the one at fillPath, after the restore, although the first rectangle was
  // built under another transform.
  EXPECT_TRUE(op.state.ctm.isIdentity());
  // The scale acts inside the translation: x becomes 10 + 2 * 1 = 12, y becomes 20 + 3 * 1 = 23,
  // and the 4 x 4 size grows to 8 x 12.
  CGRect both = CGRect(12, 23, 8, 12).unionWith(CGRect(1, 1, 4, 4));
  EXPECT_EQ(op.deviceBounds, both);
  EXPECT_TRUE(ctx.isPathEmpty());  // painting consumes the path
}

TEST(CGRecordingContextTest, UnbalancedRestoreLeavesTheStateAlone) {
  CGRecordingContext ctx({10, 10});
  ctx.setLineWidth(7);
  // Nothing was saved, so there is no state to pop; the width must not fall back to its initial 1.
  ctx.restoreGState();
  EXPECT_EQ(ctx.gstate().lineWidth, 7);
}

TEST(CGRecordingContextTest, StrokesKeepTheirStyleAndClipsNestWithTheState) {
  CGRecordingContext ctx({50, 50});
  ctx.saveGState();
  ctx.addRect(CGRect(0, 0, 25, 25));
  ctx.clip();
  ctx.saveGState();
  ctx.addRect(CGRect(5, 5, 10, 10));
  ctx.clip();
  ctx.setLineWidth(3);
  ctx.setLineDash(1, {4, 2});
  ctx.move({0, 0});
  ctx.addLine({10, 0});
  ctx.strokePath();
  ctx.restoreGState();
  ctx.fillRect(CGRect(0, 0, 1, 1));
  ctx.restoreGState();
  ctx.fillRect(CGRect(0, 0, 1, 1));

  auto strokes = ctx.operations(Kind::stroke);
  ASSERT_EQ(strokes.size(), 1u);
  EXPECT_EQ(strokes[0].state.lineWidth, 3);
  EXPECT_EQ(strokes[0].state.lineDashLengths, (std::vector<CGFloat>{4, 2}));
  EXPECT_EQ(strokes[0].clipDepth, 2);
  auto fills = ctx.operations(Kind::fill);
  ASSERT_EQ(fills.size(), 2u);
  // The inner restore drops one clip and the width of 3 together, leaving depth 1 and the initial
  // width; the outer restore removes the last clip.
  EXPECT_EQ(fills[0].clipDepth, 1);
  EXPECT_EQ(fills[0].state.lineWidth, 1);
  EXPECT_EQ(fills[1].clipDepth, 0);
}

TEST(CGRecordingContextTest, BadDashesAreRefusedAndZeroDashesTurnDashingOff) {
  CGRecordingContext ctx({10, 10});
  ctx.setLineDash(0, {3, 1});
  // A negative length rejects the whole call, so the pattern set just before stays.
  ctx.setLineDash(0, {3, -1});
  EXPECT_EQ(ctx.gstate().lineDashLengths, (std::vector<CGFloat>{3, 1}));
  ctx.setLineDash(0, {0, 0});
  EXPECT_TRUE(ctx.gstate().lineDashLengths.empty());
}

TEST(CGRecordingContextTest, ArcsFollowTheTransformAsEllipses) {
  // A circle drawn under a non-uniform scale is an ellipse in device space.
  CGRecordingContext ctx({100, 100});
  ctx.translateBy(50, 50);
  ctx.scaleBy(2, 1);
  // The radius of 10 becomes 20 along x and stays 10 along y, so the bounds around (50, 50) run
  // from 30 to 70 and from 40 to 60.
  ctx.addArc({0, 0}, 10, 0, 2 * std::numbers::pi, false);
  ctx.closePath();
  ctx.fillPath();
  const auto& op = ctx.operations().at(0);
  EXPECT_NEAR(op.deviceBounds.minX(), 30, 1e-9);
  EXPECT_NEAR(op.deviceBounds.maxX(), 70, 1e-9);
  EXPECT_NEAR(op.deviceBounds.minY(), 40, 1e-9);
  EXPECT_NEAR(op.deviceBounds.maxY(), 60, 1e-9);
}

TEST(CGRecordingContextTest, TangentArcsUseTheCurrentPointInUserSpace) {
  // The menu-bar template is drawn flipped; its first corner in device space.
  CGRecordingContext ctx({18, 18});
  ctx.translateBy(0, 18);
  ctx.scaleBy(1, -1);
  ctx.move({3.5, 2.5});
  ctx.addArcToPoint({12, 2.5}, {12, 5.5}, 2);
  // This point comes back in user space, while devicePath holds flipped points with y turned into
  // 18 - y: the same end is 4.5 here and 13.5 there.
  auto cp = ctx.currentPointOfPath();
  ASSERT_TRUE(cp);
  EXPECT_NEAR(cp->x, 12, 1e-9);
  EXPECT_NEAR(cp->y, 4.5, 1e-9);
  const CGPath& device = ctx.devicePath();
  // A move, a line to the first tangent point and at least one curve. At this right angle the
  // tangent point lies one radius before the corner, at 12 - 2 = 10.
  ASSERT_GE(device.elements().size(), 3u);
  EXPECT_EQ(device.elements()[1].type, CGPathElementType::addLineToPoint);
  EXPECT_NEAR(device.elements()[1].points[0].x, 10, 1e-9);
  EXPECT_NEAR(device.elements()[1].points[0].y, 18 - 2.5, 1e-9);
  EXPECT_NEAR(device.currentPoint()->y, 18 - 4.5, 1e-9);
}

TEST(CGRecordingContextTest, ImagesTextAndGradientsAreRecordedWithTheirGeometry) {
  CGRecordingContext ctx({200, 100});
  std::vector<uint8_t> px(4 * 4 * 2, 0xff);
  // Four pixels of 4 bytes make the row length of 16, and two rows fill the 32-byte buffer.
  auto image = CGImage::create(4, 2, 16, PixelLayout::bgrx, px);
  ASSERT_TRUE(image);
  ctx.saveGState();
  ctx.scaleBy(2, 2);
  ctx.setInterpolationQuality(CGInterpolationQuality::high);
  ctx.drawImage(*image, CGRect(10, 10, 20, 10));
  ctx.restoreGState();
  NSFont font = NSFont::systemFont(22, NSFont::Weight::semibold);
  CGSize box = ctx.drawText("Kelto", {5, 5}, font, resolve(SystemColor::label, Appearance::aqua));
  auto gradient = CGGradient::create({CGColor::rgb8(0x4f, 0x8d, 0xff), CGColor::rgb8(0x1f, 0x55, 0xd6)});
  ASSERT_TRUE(gradient);
  ctx.drawLinearGradient(*gradient, {512, 924}, {512, 100}, {true, true});

  auto images = ctx.operations(Kind::image);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].deviceBounds, CGRect(20, 20, 40, 20));
  EXPECT_EQ(images[0].state.interpolationQuality, CGInterpolationQuality::high);
  EXPECT_EQ(images[0].imageWidth, 4);
  auto texts = ctx.operations(Kind::text);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].rect, CGRect(CGPoint{5, 5}, box));
  EXPECT_EQ(texts[0].font, font);
  EXPECT_EQ(box, textSize("Kelto", font));
  auto gradients = ctx.operations(Kind::linearGradient);
  ASSERT_EQ(gradients.size(), 1u);
  EXPECT_EQ(gradients[0].gradient->locations, (std::vector<CGFloat>{0, 1}));
  EXPECT_TRUE(gradients[0].options.drawsAfterEndLocation);
}

TEST(CGRecordingContextTest, GradientsNeedColoursAndMatchingLocations) {
  EXPECT_FALSE(CGGradient::create({}));
  EXPECT_FALSE(CGGradient::create({CGColor::white(1), CGColor::black()}, {0, 0.5, 1}));
  auto three = CGGradient::create({CGColor::white(1), CGColor::white(0.5), CGColor::black()});
  ASSERT_TRUE(three);
  // Omitted locations are spread evenly from 0 to 1, so the middle one of three falls at 0.5.
  EXPECT_EQ(three->locations, (std::vector<CGFloat>{0, 0.5, 1}));
}
