/*
 * Checks how host screens map onto one guest desktop and where windows go on it. A layout is built
 * from the screens, yields a target size, and then a geometry for the actual guest size that the
 * rectangle conversions take as an argument. Host rectangles count y upwards from the bottom,
 * guest rectangles count pixels downwards from the top. Relocation carries a window from one
 * layout and geometry to another, while placement works on guest screens alone and decides whether
 * a window must move.
 */
#include "vmm/seamless/CoherenceDisplayLayout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace davoz {
namespace {

using Target = CoherenceDisplayLayout::Target;

// Callers must pass screens that make accepts, since the result is dereferenced here.
CoherenceDisplayLayout layoutOf(std::vector<CoherenceScreen> screens) {
  auto l = CoherenceDisplayLayout::make(screens);
  EXPECT_TRUE(l);
  return *l;
}

TEST(CoherenceScreen, Normalises) {
  // A visible frame wholly outside the screen is replaced by the full frame, and a scale of zero
  // or NaN becomes 1, so later code can divide and multiply without checking.
  CoherenceScreen s(1, CGRect(0, 0, 100, 100), CGRect(500, 500, 10, 10), 0);
  EXPECT_EQ(s.visible, CGRect(0, 0, 100, 100));
  EXPECT_EQ(s.scale, 1);
  EXPECT_EQ(CoherenceScreen(1, CGRect(0, 0, 100, 100), std::nullopt, std::nan("")).scale, 1);
  // Partial overlap is clipped instead: y from -5 to 45 becomes 0 to 45, hence height 45.
  EXPECT_EQ(CoherenceScreen(1, CGRect(0, 0, 100, 100), CGRect(0, -5, 100, 50), 2).visible,
            CGRect(0, 0, 100, 45));
  // A screen half a point wide is not usable, and neither is an empty list; both yield no layout.
  EXPECT_FALSE(CoherenceDisplayLayout::make({CoherenceScreen(1, CGRect(0, 0, 0.5, 100), std::nullopt, 1)}));
  EXPECT_FALSE(CoherenceDisplayLayout::make({}));
}

TEST(CoherenceDisplayLayout, TargetTable) {
  struct Row {
    std::vector<CoherenceScreen> screens;
    std::optional<Target> target;
  };
  // The largest screen scale applies to the whole desktop: (1512 + 2560) * 2 = 8144. At scale 2
  // the 5120 screen would need 10240 pixels, so it drops to 1.0, not to the 1.6 that would fill
  // 8192. Where 1.0 is too wide, the scale is 8192 / 9000 and the height 2730.67 is cut to 2730.
  // The very flat screen is enlarged instead, by 8192 / 1000, giving 1228.8 cut to 1228.
  const Row rows[] = {
      {{CoherenceScreen(1, CGRect(0, 0, 1512, 982), std::nullopt, 2)}, Target{3024, 1964, 2.0}},
      {{CoherenceScreen(1, CGRect(0, 0, 1512, 982), std::nullopt, 2),
        CoherenceScreen(2, CGRect(1512, 0, 2560, 1440), std::nullopt, 1)},
       Target{8144, 2880, 2.0}},
      {{CoherenceScreen(1, CGRect(0, 0, 5120, 2880), std::nullopt, 2)}, Target{5120, 2880, 1.0}},
      {{CoherenceScreen(1, CGRect(0, 0, 9000, 3000), std::nullopt, 1)}, Target{8192, 2730, 8192.0 / 9000}},
      {{CoherenceScreen(1, CGRect(0, 0, 1000, 150), std::nullopt, 1)}, Target{8192, 1228, 8.192}},
  };
  for (const auto& row : rows) {
    auto t = layoutOf(row.screens).target(CoherenceDisplayLimits::vdisplay);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->width, row.target->width);
    EXPECT_EQ(t->height, row.target->height);
    EXPECT_DOUBLE_EQ(t->scale, row.target->scale);
  }
  // A valid layout can still have no target when the limits cannot be met.
  EXPECT_FALSE(layoutOf({CoherenceScreen(1, CGRect(0, 0, 1000, 150), std::nullopt, 1)})
                   .target(CoherenceDisplayLimits{100, 10000}));
}

TEST(CoherenceDisplayLayout, EdgeConversionsAndInsets) {
  auto l = layoutOf({CoherenceScreen(1, CGRect(0, 0, 1512, 982), CGRect(0, 0, 1512, 944), 2)});
  auto g = l.geometry(3024, 1964);
  EXPECT_EQ(g.scale, 2);
  // The 982 - 944 = 38 points missing at the top of the host screen become 76 pixels at scale 2.
  // Because the guest counts from the top, they move y to 76 and leave 1888 rows.
  EXPECT_EQ(l.workRect(0, g, true), CoherencePixelRect(0, 76, 3024, 1888));
  EXPECT_EQ(l.workRect(0, g, false), CoherencePixelRect(0, 0, 3024, 1964));
  EXPECT_EQ(l.frameRect(0, g), CoherencePixelRect(0, 0, 3024, 1964));
  EXPECT_EQ(l.workInsets(g, true), (CoherenceInsets{0, 76, 0, 0}));
  auto screens = l.guestScreens(g, true);
  ASSERT_EQ(screens.size(), 1u);
  EXPECT_EQ(screens[0].work, CoherencePixelRect(0, 76, 3024, 1888));
  // A visible frame thinner than a pixel gives the work rectangle of the whole frame.
  auto thin = layoutOf({CoherenceScreen(1, CGRect(0, 0, 1512, 982), CGRect(0, 0, 1512, 0.2), 2)});
  EXPECT_EQ(thin.workRect(0, g, true), CoherencePixelRect(0, 0, 3024, 1964));
}

TEST(CoherenceDisplayLayout, ScreenIndexAndFullscreen) {
  auto l = layoutOf({CoherenceScreen(1, CGRect(0, 0, 1000, 1000), std::nullopt, 1),
                     CoherenceScreen(2, CGRect(1000, 0, 1000, 1000), std::nullopt, 1)});
  // The larger overlap wins: 200 points on the second screen against 100 on the first.
  EXPECT_EQ(l.screenIndex(CGRect(900, 0, 300, 10)), 1u);
  EXPECT_EQ(l.screenIndex(CGRect(2500, 500, 10, 10)), 1u);  // nearest to the centre
  EXPECT_EQ(l.screenIndex(CGRect(-500, 500, 10, 10)), 0u);
  auto single = layoutOf({CoherenceScreen(1, CGRect(0, 0, 1000, 1000), std::nullopt, 1)});
  EXPECT_EQ(single.screenIndex(CGRect(5000, 500, 10, 10)), 0u);
  auto g = l.geometry(2000, 1000);
  // An empty rectangle has no overlap area, yet still resolves to a screen by its position.
  EXPECT_EQ(l.screenIndex(CoherencePixelRect(1500, 10, 0, 0), g), 1u);
  // A window covering the whole desktop counts as fullscreen and is reported as screen 0. The
  // tolerance of 2 pixels is inclusive: a left edge at 1002 passes, 1003 does not.
  EXPECT_EQ(l.fullscreenScreen(CoherencePixelRect(1, 1, 1998, 998), g, 2), 0u);
  EXPECT_EQ(l.fullscreenScreen(CoherencePixelRect(1002, 0, 998, 1000), g, 2), 1u);
  EXPECT_EQ(l.fullscreenScreen(CoherencePixelRect(1003, 0, 997, 1000), g, 2), std::nullopt);
}

TEST(CoherenceDisplayLayout, Relocate) {
  auto before = layoutOf({CoherenceScreen(1, CGRect(0, 0, 1000, 800), std::nullopt, 1),
                          CoherenceScreen(2, CGRect(1000, 0, 1000, 800), std::nullopt, 1)});
  auto gBefore = before.geometry(2000, 800);
  // Screen 2 moved to the left of screen 1, same size: the frame offset only.
  auto after = layoutOf({CoherenceScreen(2, CGRect(-1000, 0, 1000, 800), std::nullopt, 1),
                         CoherenceScreen(1, CGRect(0, 0, 1000, 800), std::nullopt, 1)});
  auto gAfter = after.geometry(2000, 800);
  // Screens are matched by id, not by index. The window sits 100 pixels into screen 2, which now
  // begins at guest x = 0, so 1100 becomes 100.
  EXPECT_EQ(CoherenceDisplayLayout::relocate(CoherencePixelRect(1100, 100, 200, 100), before, gBefore,
                                             after, gAfter),
            CoherencePixelRect(100, 100, 200, 100));
  // Screen 2 unplugged: same distance from the top-left of screen 1's visible frame (50 points
  // below its menu bar), pushed inside it.
  auto only = layoutOf({CoherenceScreen(1, CGRect(0, 0, 1000, 800), CGRect(0, 0, 1000, 750), 1)});
  auto gOnly = only.geometry(1000, 800);
  EXPECT_EQ(CoherenceDisplayLayout::relocate(CoherencePixelRect(1100, 100, 200, 100), before, gBefore,
                                             only, gOnly),
            CoherencePixelRect(100, 150, 200, 100));
  // The kept distance would give (900, 750); the limits are 1000 - 200 = 800 and 800 - 100 = 700,
  // so both coordinates are pulled back.
  EXPECT_EQ(CoherenceDisplayLayout::relocate(CoherencePixelRect(1900, 700, 200, 100), before, gBefore,
                                             only, gOnly),
            CoherencePixelRect(800, 700, 200, 100));
}

TEST(CoherenceWorkArea, Insets) {
  CGRect frame(0, 0, 1512, 982);
  EXPECT_EQ(CoherenceWorkArea::insets(frame, CGRect(0, 0, 1512, 944), 3024, 1964, true),
            (CoherenceInsets{0, 76, 0, 0}));
  EXPECT_EQ(CoherenceWorkArea::insets(frame, CGRect(0, 0, 1512, 944), 3024, 1964, false), CoherenceInsets{});
  // A strip of 800 of 1512 points is more than half the width. Such insets are discarded as a
  // whole and the full frame stays usable.
  EXPECT_EQ(CoherenceWorkArea::insets(frame, CGRect(800, 0, 712, 982), 3024, 1964, true), CoherenceInsets{});
  // Insets of 80 on both sides exceed the 100 pixels available, so the size is held at 1 instead
  // of turning negative.
  EXPECT_EQ(CoherenceWorkArea::workRect(100, 100, CoherenceInsets{80, 80, 80, 80}), CoherencePixelRect(80, 80, 1, 1));
}

TEST(CoherencePlacement, DecideTable) {
  using R = CoherencePlacement::Decision::Reason;
  std::vector<CoherenceGuestScreen> screens{
      {CoherencePixelRect(0, 0, 1000, 800), CoherencePixelRect(0, 0, 1000, 760)},
      {CoherencePixelRect(1000, 0, 1000, 800), CoherencePixelRect(1000, 0, 1000, 760)}};
  struct Row {
    CoherencePixelRect window;
    int64_t preferred;
    std::vector<CoherencePixelRect> recent;
    std::optional<CoherencePlacement::Decision> expected;
  };
  // Centring uses the work area: x = 1000 + (1000 - 200) / 2 = 1400 and y = (760 - 100) / 2 = 330.
  // A preferred index outside the list, such as -1 or 7, falls back to screen 0. A recent window
  // near the centred position shifts the new one by 32 pixels both ways. With a width of 980 that
  // shift would end at 1022, past the edge, so the window stays centred.
  const Row rows[] = {
      {{100, 100, 200, 661}, 0, {}, std::nullopt},  // 1 pixel outside: within tolerance
      {{100, 100, 200, 663}, 0, {}, CoherencePlacement::Decision{{100, 97, 200, 663}, 0, R::nudge}},
      {{-50, 10, 900, 100}, 0, {}, CoherencePlacement::Decision{{0, 10, 900, 100}, 0, R::nudge}},
      {{-50, 10, 1200, 100}, 1, {}, CoherencePlacement::Decision{{1000, 330, 1000, 100}, 1, R::center}},
      {{5000, 5000, 200, 100}, 1, {}, CoherencePlacement::Decision{{1400, 330, 200, 100}, 1, R::center}},
      {{5000, 5000, 200, 100}, -1, {}, CoherencePlacement::Decision{{400, 330, 200, 100}, 0, R::center}},
      {{5000, 5000, 200, 100}, 7, {{405, 325, 1, 1}},
       CoherencePlacement::Decision{{432, 362, 200, 100}, 0, R::cascade}},
      {{5000, 5000, 980, 100}, 0, {{10, 330, 1, 1}},
       CoherencePlacement::Decision{{10, 330, 980, 100}, 0, R::center}},
  };
  for (const auto& row : rows)
    EXPECT_EQ(CoherencePlacement::decide(row.window, screens, row.preferred, row.recent), row.expected);
  // A window without area is left alone, as is any window when there are no screens.
  EXPECT_FALSE(CoherencePlacement::decide({0, 0, 0, 5}, screens, 0, {}));
  // One screen: a window wider than its work area takes the work area's width at its left edge.
  std::vector<CoherenceGuestScreen> one{screens[0]};
  EXPECT_EQ(CoherencePlacement::decide({300, 100, 1200, 100}, one, 0, {}),
            (CoherencePlacement::Decision{{0, 100, 1000, 100}, 0, R::nudge}));
  EXPECT_FALSE(CoherencePlacement::decide({0, 0, 5, 5}, {}, 0, {}));
}

TEST(CoherencePlacement, ScreensAndReasons) {
  std::vector<CoherenceGuestScreen> screens{
      {CoherencePixelRect(0, 0, 1000, 800), CoherencePixelRect(0, 0, 1000, 800)},
      {CoherencePixelRect(1000, 0, 1000, 800), CoherencePixelRect(1000, 0, 1000, 800)}};
  EXPECT_EQ(CoherencePlacement::screenOf(screens, {1000, 0, 0, 10}), std::nullopt);
  EXPECT_EQ(CoherencePlacement::screenOf(screens, {990, 0, 20, 10}), 0u);  // equal areas: earlier
  EXPECT_EQ(CoherencePlacement::pickScreen(screens, CoherencePixelRect(5000, 0, 10, 10), std::nullopt), 0u);
  // For a window off all screens, the extra point selects the screen that contains it; without one
  // the first screen is used.
  EXPECT_EQ(CoherencePlacement::pickScreen(screens, CoherencePixelRect(5000, 0, 10, 10),
                                           std::make_pair(int64_t(1500), int64_t(10))),
            1u);
  EXPECT_EQ(CoherencePlacement::toString(CoherencePlacement::Decision::Reason::cascade), "basamak");
  EXPECT_EQ(CoherencePlacement::parseReason("ortala"), CoherencePlacement::Decision::Reason::center);
  // Parsing is case-sensitive, so the texts must be kept exactly as toString writes them.
  EXPECT_EQ(CoherencePlacement::parseReason("Ortala"), std::nullopt);
}

}  // namespace
}  // namespace davoz
