/*
 * Checks the rectangle arithmetic on small hand-worked values: negative sizes, overlap, union and
 * point containment. Results are compared with the stored fields, so an expected rectangle must be
 * written in standardised form, and null results are tested through isNull.
 */
#include "platform/geometry/CGGeometry.h"

#include <gtest/gtest.h>

namespace {

TEST(CGGeometry, NegativeSizesReadStandardised) {
  // A width of -4 from x = 10 covers 6 to 10, and a height of -6 from y = 20 covers 14 to 20.
  CGRect r(10, 20, -4, -6);
  EXPECT_EQ(r.minX(), 6);
  EXPECT_EQ(r.maxX(), 10);
  EXPECT_EQ(r.minY(), 14);
  EXPECT_EQ(r.maxY(), 20);
  EXPECT_EQ(r.width(), 4);
  EXPECT_EQ(r.height(), 6);
  EXPECT_EQ(r.midX(), 8);
  EXPECT_EQ(r.standardized(), CGRect(6, 14, 4, 6));
  EXPECT_NE(r, r.standardized());  // == compares the stored fields
}

TEST(CGGeometry, Intersection) {
  struct Case {
    CGRect a, b, expected;
  };
  const Case cases[] = {
      {{0, 0, 100, 100}, {50, 60, 100, 100}, {50, 60, 50, 40}},
      {{0, 0, 100, 100}, {10, 10, 5, 5}, {10, 10, 5, 5}},
      {{0, 0, 100, 100}, {100, 0, 10, 10}, {100, 0, 0, 10}},  // touching edge
      {{0, 0, 100, 100}, {100, 0, -50, 10}, {50, 0, 50, 10}},  // negative width
  };
  for (const auto& c : cases) {
    // Both operand orders are checked because the common part must not depend on which rectangle
    // is asked.
    EXPECT_EQ(c.a.intersection(c.b), c.expected);
    EXPECT_EQ(c.b.intersection(c.a), c.expected);
  }
  EXPECT_TRUE(CGRect(0, 0, 10, 10).intersection(CGRect(20, 0, 10, 10)).isNull());
  EXPECT_TRUE(CGRect(0, 0, 10, 10).intersection(CGRect::null()).isNull());
  EXPECT_TRUE(CGRect::null().isEmpty());
  EXPECT_TRUE(CGRect(0, 0, 0, 10).isEmpty());
  EXPECT_FALSE(CGRect(0, 0, 1, 1).isEmpty());
}

}  // namespace

namespace {

TEST(CGGeometry, UnionIgnoresNullAndStandardises) {
  EXPECT_EQ(CGRect(0, 0, 10, 10).unionWith(CGRect(20, 5, 10, 10)), CGRect(0, 0, 30, 15));
  EXPECT_EQ(CGRect(10, 10, -10, -10).unionWith(CGRect::null()), CGRect(0, 0, 10, 10));
  EXPECT_EQ(CGRect::null().unionWith(CGRect(1, 2, 3, 4)), CGRect(1, 2, 3, 4));
  EXPECT_TRUE(CGRect::null().unionWith(CGRect::null()).isNull());
}

TEST(CGGeometry, ContainsIsHalfOpen) {
  CGRect r(0, 0, 10, 10);
  EXPECT_TRUE(r.contains({0, 0}));
  EXPECT_TRUE(r.contains({9.99, 9.99}));
  // The upper edges are excluded, so a point on x = 10 belongs to a neighbour that starts there
  // and not to both.
  EXPECT_FALSE(r.contains({10, 5}));
  EXPECT_FALSE(r.contains({5, 10}));
  EXPECT_FALSE(CGRect::null().contains({0, 0}));
}

}  // namespace
