/*
 * Checks how a guest picture is sized inside a view. integerScale and filter are tested first,
 * since layout and fitSize build on the same idea of a whole scale where one fits. The layout
 * tests then cover placement, and the last two cover sizes in points. Sizes enter in points, are
 * compared with the guest in pixels through the backing factor, and come back in points.
 */
#include <gtest/gtest.h>

#include "vmm/display/policies/DisplayFit.h"

namespace davoz {
namespace {

using DisplayFit::Filter;
using DisplayFit::Layout;

TEST(DisplayFit, IntegerScaleAndFilter) {
  struct Case {
    double s;
    int guestMax;
    std::optional<int> snapped;
    Filter filter;
  };
  // The error of a snap is the dropped fraction times the longest guest side, and it must stay
  // below one pixel. Except for a tiny tolerance just under a whole number, the scale is cut, not
  // rounded: 1.5 with one pixel gives 1, and 1.999 does not become 2. Scales below 1 use
  // trilinear.
  const Case cases[] = {
      {1.9999995, 1920, 2, Filter::nearest},
      {2.0004, 1920, 2, Filter::nearest},  // 0.0004 x 1920 < 1
      {1.999, 1920, std::nullopt, Filter::linear},
      {2.001, 1920, std::nullopt, Filter::linear},  // 0.001 x 1920 >= 1
      {1.0, 0, 1, Filter::nearest},                 // guestMax below 1 counts as 1
      {1.5, 1, 1, Filter::nearest},  // any fraction is under a pixel of a 1-pixel guest
      {1.5, 2, std::nullopt, Filter::linear},
      {0.5, 1920, std::nullopt, Filter::trilinear},
      {0.9999999, 1920, 1, Filter::nearest},
      {3.0, 4096, 3, Filter::nearest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.s << " / " << c.guestMax);
    EXPECT_EQ(DisplayFit::integerScale(c.s, c.guestMax), c.snapped);
    EXPECT_EQ(DisplayFit::filter(c.s, c.guestMax), c.filter);
  }
}

TEST(DisplayFit, Layout) {
  struct Case {
    const char* name;
    CGSize bounds;
    double backing;
    int guestW, guestH;
    Layout expected;
  };
  // The smaller axis ratio wins. For the letterboxed case 1000 / 2560 = 0.390625, the height is
  // 1600 x 0.390625 = 625, and the margin (700 - 625) / 2 = 37.5 is cut to 37. Any zero size or
  // backing yields the full view at scale 1 with linear.
  const Case cases[] = {
      {"exactly 1", {960, 540}, 2, 1920, 1080, {{0, 0, 960, 540}, 1, Filter::nearest}},
      {"2.25 stays fractional",
       {1440, 900},
       2,
       1280,
       800,
       {{0, 0, 1440, 900}, 2.25, Filter::linear}},
      {"letterboxed, shrunk",
       {1000, 700},
       1,
       2560,
       1600,
       {{0, 37, 1000, 625}, 0.390625, Filter::trilinear}},
      {"snapped to 2", {1000.5, 600.4}, 1, 500, 300, {{0, 0, 1000, 600}, 2, Filter::nearest}},
      {"pillarboxed, odd margin on the far side",
       {1003, 600},
       1,
       500,
       300,
       {{1, 0, 1000, 600}, 2, Filter::nearest}},
      {"zero guest", {800, 600}, 2, 0, 600, {{0, 0, 800, 600}, 1, Filter::linear}},
      {"zero backing", {800, 600}, 0, 800, 600, {{0, 0, 800, 600}, 1, Filter::linear}},
      {"empty view", {0, 600}, 2, 800, 600, {{0, 0, 0, 600}, 1, Filter::linear}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Layout got = DisplayFit::layout(c.bounds, c.backing, c.guestW, c.guestH);
    EXPECT_EQ(got.rect, c.expected.rect);
    EXPECT_DOUBLE_EQ(got.scale, c.expected.scale);
    EXPECT_EQ(got.filter, c.expected.filter);
  }
}

TEST(DisplayFit, LayoutAtBacking2StartsOnWholeScreenPixels) {
  // 1000.25 x 700 points at 2x = 2000.5 x 1400 pixels; a 1000 x 700 guest fits at exactly 2.
  Layout l = DisplayFit::layout({1000.25, 700}, 2, 1000, 700);
  // The width ratio is 2000.5 / 1000 = 2.0005, and 0.0005 x 1000 is under one pixel, so the scale
  // must be exactly 2.
  EXPECT_EQ(l.scale, 2);
  EXPECT_EQ(l.rect, CGRect(0, 0, 1000, 700));  // floor(0.5 / 2) = 0
}

TEST(DisplayFit, FitSize) {
  struct Case {
    int w, h;
    double backing;
    CGSize available, expected;
  };
  // For 700 x 400 points at 2x, the width limits the scale to 1400 / 1920. The height of 787.5
  // pixels is cut to 787, which is 393.5 points. A zero guest or space returns the space
  // unchanged.
  const Case cases[] = {
      {1920, 1080, 2, {1500, 1000}, {960, 540}},   {1920, 1080, 2, {700, 400}, {700, 393.5}},
      {1920, 1080, 2, {1920, 1080}, {1920, 1080}},  // whole scale 2
      {800, 600, 0, {1700, 1300}, {1600, 1200}},    // backing counts as 1
      {0, 1080, 2, {700, 400}, {700, 400}},        {1920, 1080, 2, {0, 400}, {0, 400}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DisplayFit::fitSize(c.w, c.h, c.backing, c.available), c.expected);
}

TEST(DisplayFit, ActualSize) {
  EXPECT_EQ(DisplayFit::actualSize(2560, 1600, 2), (CGSize{1280, 800}));
  EXPECT_EQ(DisplayFit::actualSize(2560, 1600, -1), (CGSize{2560, 1600}));
}

}  // namespace
}  // namespace davoz
