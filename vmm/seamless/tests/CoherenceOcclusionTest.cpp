/*
 * Checks the rectangle arithmetic that works out which parts of stacked guest windows are covered,
 * and the searches built on it. Window lists run from bottom to top, so a window's occluders come
 * from the entries after it. The region functions tell two results apart: no value means nothing
 * covers the window, while an empty list means nothing of it is left.
 */
#include "vmm/seamless/CoherenceOcclusion.h"

#include <gtest/gtest.h>

namespace davoz {
namespace {

namespace O = CoherenceOcclusion;
using Rects = std::vector<CGRect>;

GuestWindowInfo win(int64_t id, int64_t x, int64_t y, int64_t w, int64_t h) {
  GuestWindowInfo info;
  info.id = id;
  info.x = x, info.y = y, info.width = w, info.height = h;
  return info;
}

TEST(CoherenceOcclusion, SubtractCases) {
  CGRect a(0, 0, 10, 10);
  EXPECT_EQ(O::subtract(a, a), Rects{});
  EXPECT_EQ(O::subtract(a, CGRect(20, 20, 5, 5)), Rects{a});
  // A hole in the middle leaves four pieces in a fixed order: full-width bands above (height 4)
  // and below (from y 6), then the left and right strips beside the hole, 3 and 5 wide.
  EXPECT_EQ(O::subtract(a, CGRect(3, 4, 2, 2)),
            (Rects{{0, 0, 10, 4}, {0, 6, 10, 4}, {0, 4, 3, 2}, {5, 4, 5, 2}}));
  EXPECT_EQ(O::subtract(CGRect(0, 0, 0, 5), CGRect(0, 0, 1, 1)), Rects{});
}

TEST(CoherenceOcclusion, VisibleRegionNilEmptyAndMask) {
  CGRect w(10, 10, 100, 50);
  EXPECT_EQ(O::visibleRegion(w, {}), std::nullopt);
  // Touching is not covering: the window ends at x 110 and y 60, exactly where these two
  // rectangles begin.
  EXPECT_EQ(O::visibleRegion(w, {CGRect(110, 10, 20, 20), CGRect(10, 60, 10, 10)}), std::nullopt);
  EXPECT_EQ(O::visibleRegion(w, {CGRect(0, 0, 200, 200)}), Rects{});
  EXPECT_EQ(O::maskRects(w, {CGRect(60, 10, 50, 50)}, 0), (Rects{{0, 0, 50, 50}}));
  // Mask rectangles are relative to the window's origin and divided by the scale, so the 50 by 50
  // corner becomes 25 by 25. A scale of 0 above leaves the sizes as they are.
  EXPECT_EQ(O::maskRects(w, {CGRect(60, 10, 50, 50)}, 2), (Rects{{0, 0, 25, 25}}));
  // The vertical flip gives y = 100 - 10 - 20 = 70.
  EXPECT_EQ(O::flipped({CGRect(0, 10, 5, 20)}, 100), (Rects{{0, 70, 5, 20}}));
}

TEST(CoherenceOcclusion, OccludersOfAStackWithSkipAndShapes) {
  std::vector<GuestWindowInfo> stack{win(1, 0, 0, 100, 100), win(2, 10, 10, 20, 20),
                                     win(3, 50, 50, 30, 30)};
  auto occ = O::occluders(stack, {}, {});
  EXPECT_EQ(occ[3], Rects{});
  EXPECT_EQ(occ[2], (Rects{{50, 50, 30, 30}}));
  EXPECT_EQ(occ[1], (Rects{{10, 10, 20, 20}, {50, 50, 30, 30}}));
  // A shape given for window 3 replaces its frame as an occluder. Skipping window 2 stops it from
  // covering window 1, yet it still gets an entry of its own.
  occ = O::occluders(stack, {{3, {CGRect(0, 0, 1, 1)}}}, {2});
  EXPECT_EQ(occ[1], (Rects{{0, 0, 1, 1}}));
  EXPECT_EQ(occ[2], (Rects{{0, 0, 1, 1}}));
}

TEST(CoherenceOcclusion, NotificationOccludesWithItsCardsInside) {
  auto toast = win(2, 100, 100, 200, 200);
  toast.notification = true;
  // The second card lies outside the toast's frame, so only the first one covers anything.
  toast.cards = std::vector<CoherencePixelRect>{{110, 110, 50, 50}, {500, 500, 10, 10}};
  auto occ = O::occluders({win(1, 0, 0, 400, 400), toast}, {}, {});
  EXPECT_EQ(occ[1], (Rects{{110, 110, 50, 50}}));
}

TEST(CoherenceOcclusion, PointHiddenUsesPixelCentres) {
  std::vector<GuestWindowInfo> stack{win(1, 0, 0, 100, 100), win(2, 10, 10, 20, 20)};
  EXPECT_TRUE(O::pointHidden(1, 10, 10, stack, {}));
  // Pixel 29 has its centre at 29.5, inside the cover that ends at 30; pixel 30 is already clear
  // of it.
  EXPECT_TRUE(O::pointHidden(1, 29, 29, stack, {}));
  EXPECT_FALSE(O::pointHidden(1, 30, 15, stack, {}));
  EXPECT_FALSE(O::pointHidden(1, 15, 30, stack, {}));
  EXPECT_FALSE(O::pointHidden(7, 15, 15, stack, {}));
}

TEST(CoherenceOcclusion, VisiblePointSearch) {
  std::vector<GuestWindowInfo> stack{win(1, 0, 0, 200, 100), win(2, 80, 0, 40, 100)};
  auto any = [](int64_t) { return true; };
  // An uncovered point comes back as it is, even inside the margin.
  auto same = O::visiblePoint(1, 2, 50, stack, {}, 4, 8, 8, any, any);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->first, 2);
  EXPECT_EQ(same->second, 50);
  // Covered at 100: right before left at equal distance; clearance 8 keeps away from the edge.
  auto p = O::visiblePoint(1, 100, 50, stack, {}, 4, 8, 8, any, any);
  ASSERT_TRUE(p);
  // The cover spans 80 to 120. Stepping by 4, 128 is the first candidate on the right whose
  // clearance of 8 reaches only uncovered pixels. On the left 72 would still touch pixel 80, so
  // the search below ends at 68.
  EXPECT_EQ(p->first, 128);
  auto leftOnly = [](int64_t c) { return c < 100; };
  p = O::visiblePoint(1, 100, 50, stack, {}, 4, 8, 8, any, leftOnly);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->first, 68);
  // Preferred nowhere: the first clear and allowed candidate.
  auto never = [](int64_t) { return false; };
  p = O::visiblePoint(1, 100, 50, stack, {}, 4, 8, 8, any, never);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->first, 128);
  // Whole row covered before both sides leave the range.
  std::vector<GuestWindowInfo> covered{win(1, 0, 0, 200, 100), win(2, 0, 0, 200, 100)};
  EXPECT_FALSE(O::visiblePoint(1, 100, 50, covered, {}, 4, 8, 8, any, any));
  // Row 100 is just below the window, which has rows 0 to 99; a step of 0 on the next line gives
  // no result either.
  EXPECT_FALSE(O::visiblePoint(1, 100, 100, stack, {}, 4, 8, 8, any, any));
  EXPECT_FALSE(O::visiblePoint(1, 100, 50, stack, {}, 0, 8, 8, any, any));
}

TEST(CoherenceOcclusion, DrawnListFollowsShownRectangles) {
  auto plain = win(1, 100, 100, 50, 50);
  auto carded = win(2, 10, 10, 50, 50);
  carded.cards = std::vector<CoherencePixelRect>{};
  auto absent = win(3, 0, 0, 5, 5);
  std::map<int64_t, VDisplayPCI::Rect> targets{{1, {100, 100, 50, 50}}, {2, {10, 10, 50, 50}}, {3, {0, 0, 5, 5}}};
  std::map<int64_t, VDisplayPCI::Rect> shown{{1, {90, 120, 40, 80}}, {2, {0, 0, 1, 1}}};
  auto out = O::drawn({plain, carded, absent}, targets, shown);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].x, 90);
  EXPECT_EQ(out[0].y, 120);
  EXPECT_EQ(out[0].width, 40);
  EXPECT_EQ(out[0].height, 80);
  // A window with a card list passes through unchanged even though it has a shown rectangle, and
  // so does window 3, which has none.
  EXPECT_EQ(out[1], carded);
  EXPECT_EQ(out[2], absent);
  shown[1] = {0, 0, 0, 0};
  targets[1] = {0, 0, 100, 100};
  EXPECT_EQ(O::drawn({plain}, targets, shown)[0].width, 0);
}

}  // namespace
}  // namespace davoz
