#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "platform/graphics/CGPath.h"

using namespace graphics;

namespace {

constexpr double kPi = std::numbers::pi;

CGPoint cubicAt(CGPoint p0, const CGPathElement& e, double t) {
  const auto& p = e.points;
  double u = 1 - t;
  return {u * u * u * p0.x + 3 * u * u * t * p[0].x + 3 * u * t * t * p[1].x + t * t * t * p[2].x,
          u * u * u * p0.y + 3 * u * u * t * p[0].y + 3 * u * t * t * p[1].y + t * t * t * p[2].y};
}

// Every curve of the path, sampled, lies on the circle.
void expectOnCircle(const CGPath& path, CGPoint center, double radius) {
  CGPoint cur{};
  int curves = 0;
  for (const CGPathElement& e : path.elements()) {
    if (e.type == CGPathElementType::addCurveToPoint) {
      ++curves;
      for (double t = 0; t <= 1.0; t += 0.125) {
        CGPoint q = cubicAt(cur, e, t);
        EXPECT_NEAR(std::hypot(q.x - center.x, q.y - center.y), radius, radius * 3e-4);
      }
    }
    if (!e.points.empty()) cur = e.points.back();
  }
  EXPECT_GT(curves, 0);
}

}  // namespace

TEST(CGPathTest, ArcsRunTheRequestedWayRoundTheCircle) {
  struct Case {
    double start, end;
    bool clockwise;
    CGPoint midpoint;  // on the unit circle
  };
  const Case cases[] = {
      {0, kPi / 2, false, {std::cos(kPi / 4), std::sin(kPi / 4)}},
      // Clockwise from 0 to a quarter turn is the long way: three quarters through the bottom.
      {0, kPi / 2, true, {std::cos(-3 * kPi / 4), std::sin(-3 * kPi / 4)}},
      {kPi, 0, true, {0, 1}},
      {kPi, 0, false, {0, -1}},
  };
  for (const Case& k : cases) {
    CGPath p;
    p.addArc({0, 0}, 1, k.start, k.end, k.clockwise);
    expectOnCircle(p, {0, 0}, 1);
    // The point halfway along the sweep (by the pieces, which are equal) is the midpoint.
    std::vector<CGPathElement> curves;
    for (const auto& e : p.elements())
      if (e.type == CGPathElementType::addCurveToPoint) curves.push_back(e);
    CGPoint mid;
    if (curves.size() % 2 == 0) {
      mid = curves[curves.size() / 2 - 1].points[2];
    } else {
      CGPoint before = curves.size() == 1 ? p.elements().front().points[0] : curves[curves.size() / 2 - 1].points[2];
      mid = cubicAt(before, curves[curves.size() / 2], 0.5);
    }
    EXPECT_NEAR(mid.x, k.midpoint.x, 1e-3) << k.start << "→" << k.end << " cw " << k.clockwise;
    EXPECT_NEAR(mid.y, k.midpoint.y, 1e-3) << k.start << "→" << k.end << " cw " << k.clockwise;
  }
}

TEST(CGPathTest, AFullTurnOrMoreDrawsTheWholeCircleOnce) {
  for (double sweep : {2 * kPi, 5 * kPi}) {
    CGPath p;
    p.addArc({10, 10}, 5, 0, sweep, false);
    expectOnCircle(p, {10, 10}, 5);
    EXPECT_EQ(p.elements().size(), 5u);  // the move and four quarter curves
    EXPECT_NEAR(p.currentPoint()->x, 15, 1e-9);
    EXPECT_NEAR(p.currentPoint()->y, 10, 1e-9);
  }
}

TEST(CGPathTest, AnArcAfterAPointIsJoinedByALine) {
  CGPath p;
  p.move({0, 0});
  p.addArc({10, 0}, 2, kPi, 0, true);
  ASSERT_GE(p.elements().size(), 2u);
  EXPECT_EQ(p.elements()[1].type, CGPathElementType::addLineToPoint);
  EXPECT_NEAR(p.elements()[1].points[0].x, 8, 1e-9);
}

TEST(CGPathTest, TangentArcsMeetBothLinesAndEndAtTheSecondTangentPoint) {
  struct Case {
    CGPoint from, t1, t2;
    double radius;
    CGPoint firstTangent, secondTangent, center;
  };
  // The menu-bar template's corners: a convex right turn, a concave left turn, and a corner
  // reached exactly at its first tangent point.
  const Case cases[] = {
      {{3.5, 2.5}, {12, 2.5}, {12, 5.5}, 2, {10, 2.5}, {12, 4.5}, {10, 4.5}},
      {{8, 5.5}, {4.5, 5.5}, {4.5, 11}, 3.5, {8, 5.5}, {4.5, 9}, {8, 9}},
      {{4.5, 11}, {1.5, 11}, {1.5, 2.5}, 2, {3.5, 11}, {1.5, 9}, {3.5, 9}},
      // An acute corner: the tangent points sit r / tan(θ/2) from the corner.
      {{0, 0}, {10, 0}, {0, 10}, 1, {10 - 1 / std::tan(kPi / 8), 0},
       {10 - std::cos(kPi / 4) / std::tan(kPi / 8), std::sin(kPi / 4) / std::tan(kPi / 8)},
       {10 - 1 / std::tan(kPi / 8), 1}},
  };
  for (const Case& k : cases) {
    CGPath p;
    p.move(k.from);
    p.addArcToPoint(k.t1, k.t2, k.radius);
    ASSERT_TRUE(p.currentPoint());
    EXPECT_NEAR(p.currentPoint()->x, k.secondTangent.x, 1e-9);
    EXPECT_NEAR(p.currentPoint()->y, k.secondTangent.y, 1e-9);
    // The curve begins at the first tangent point (after a line only when it is not the start).
    CGPoint arcStart = k.from;
    for (const auto& e : p.elements())
      if (e.type == CGPathElementType::addLineToPoint) arcStart = e.points[0];
    EXPECT_NEAR(arcStart.x, k.firstTangent.x, 1e-9);
    EXPECT_NEAR(arcStart.y, k.firstTangent.y, 1e-9);
    CGPath arcOnly;
    arcOnly.move(arcStart);
    for (const auto& e : p.elements())
      if (e.type == CGPathElementType::addCurveToPoint) arcOnly.addCurve(e.points[0], e.points[1], e.points[2]);
    expectOnCircle(arcOnly, k.center, k.radius);
  }
}

TEST(CGPathTest, DegenerateTangentArcsAreStraightLines) {
  struct Case {
    CGPoint t1, t2;
    double radius;
  };
  const Case cases[] = {
      {{10, 0}, {20, 0}, 2},   // collinear, going on
      {{10, 0}, {5, 0}, 2},    // collinear, turning back
      {{0, 0}, {5, 5}, 2},     // the corner is the current point
      {{10, 0}, {10, 0}, 2},   // both ends the same
      {{10, 0}, {10, 10}, 0},  // no radius
      {{10, 0}, {10, 10}, std::nan("")},
  };
  for (const Case& k : cases) {
    CGPath p;
    p.move({0, 0});
    p.addArcToPoint(k.t1, k.t2, k.radius);
    ASSERT_EQ(p.elements().size(), 2u);
    EXPECT_EQ(p.elements()[1].type, CGPathElementType::addLineToPoint);
    EXPECT_EQ(p.elements()[1].points[0], k.t1);
  }
}

TEST(CGPathTest, RoundedRectCornersAreLimitedToHalfTheSides) {
  CGPath p;
  p.addRoundedRect(CGRect(0, 0, 20, 10), 50, 50);
  EXPECT_EQ(p.boundingBox(), CGRect(0, 0, 20, 10));
  // Corners of 10 x 5: the bottom edge's straight part runs from x 10 to x 10 (none left).
  EXPECT_EQ(p.elements()[0].points[0], (CGPoint{10, 0}));
  EXPECT_EQ(p.elements()[1].points[0], (CGPoint{10, 0}));
  EXPECT_EQ(p.elements().back().type, CGPathElementType::closeSubpath);

  CGPath sharp;
  sharp.addRoundedRect(CGRect(1, 2, 3, 4), 0, 5);
  CGPath rect;
  rect.addRect(CGRect(1, 2, 3, 4));
  EXPECT_EQ(sharp, rect);
}

TEST(CGPathTest, ClosingReturnsToTheSubpathStartAndTransformsCarryEveryPoint) {
  CGPath p;
  p.move({1, 1});
  p.addLine({5, 1});
  p.addQuadCurve({5, 5}, {1, 5});
  p.closeSubpath();
  EXPECT_EQ(p.currentPoint(), (CGPoint{1, 1}));
  CGPath moved = p.applying(CGAffineTransform::translation(10, 20).concatenating(CGAffineTransform::scale(2, 2)));
  EXPECT_EQ(moved.boundingBox(), CGRect(22, 42, 8, 8));
  EXPECT_TRUE(CGPath().boundingBox().isNull());
}
