/*
 * Checks window placement and snap detection with fixed tables of inputs and expected results. The
 * placement tests cover rounding to whole coordinates and the pixel-exact test at given scales.
 * The snap test feeds visible rectangles with their zoomed and arranged flags to decide(), then
 * compares both the kind and the resulting rectangle.
 */
#include "vmm/seamless/CoherenceAppearance.h"

#include <gtest/gtest.h>

namespace davoz {
namespace {

namespace A = CoherenceAppearance;
namespace S = CoherenceSnap;
using K = S::Kind;
using PR = CoherencePixelRect;

TEST(CoherenceAppearance, PlacementTable) {
  struct Row {
    CGRect exact;
    A::Placement placement;
  };
  // The window frame grows outwards to whole units: 10.5 to 110.5 becomes 10 to 111, hence width
  // 101. Deviations of 1e-7 are absorbed rather than adding a unit, and a zero width is raised to
  // 1.
  const Row rows[] = {
      {{10.5, 20.25, 100, 50}, {{10, 20, 101, 51}, {0.5, 0.25, 100, 50}}},
      {{10.0000001, 19.9999999, 100, 50}, {{10, 20, 100, 50}, {0.0000001, -0.0000001, 100, 50}}},
      {{10, 20, 0, 50}, {{10, 20, 1, 50}, {0, 0, 0, 50}}},
  };
  for (const auto& r : rows) {
    auto p = A::placement(r.exact);
    EXPECT_EQ(p.windowFrame, r.placement.windowFrame);
    EXPECT_NEAR(p.surfaceFrame.minX(), r.placement.surfaceFrame.minX(), 1e-12);
    EXPECT_NEAR(p.surfaceFrame.minY(), r.placement.surfaceFrame.minY(), 1e-12);
  }
}

TEST(CoherenceAppearance, PixelExact) {
  // At scale 2, 10.5 lands on pixel 21, while 10.25 lands on 20.5 and fails. Unequal scales fail
  // even for whole coordinates.
  EXPECT_TRUE(A::isPixelExact(CGRect(10.5, 3, 100, 50), 2, 2));
  EXPECT_FALSE(A::isPixelExact(CGRect(10.25, 3, 100, 50), 2, 2));
  EXPECT_FALSE(A::isPixelExact(CGRect(10, 3, 100, 50), 1, 2));
  EXPECT_EQ(std::string(A::surfaceColorSpaceName), "kCGColorSpaceSRGB");
}

TEST(CoherenceSnap, DecideTable) {
  const PR work{0, 0, 1920, 1040};
  struct Row {
    const char* name;
    PR visible;
    bool zoomed, arranged;
    K kind;
    PR rect;
  };
  // The second row ends at 962, 2 px past the middle at 960, and still counts as a half; the
  // fourth ends at 963 and does not. In the fifth, 1500 + 600 passes the right edge, so the window
  // moves to 1920 - 600 = 1320.
  const Row rows[] = {
      {"zoomed", {5, 5, 10, 10}, true, false, K::max, work},
      {"left half within tolerance", {1, 0, 961, 1040}, false, true, K::left, {0, 0, 960, 1040}},
      {"right half", {960, 0, 960, 1040}, false, true, K::right, {960, 0, 960, 1040}},
      {"3 px off the middle is no half", {1, 0, 962, 1040}, false, true, K::vertMax, {1, 0, 962, 1040}},
      {"vertMax without arranged", {1500, 0, 600, 1040}, false, false, K::vertMax, {1320, 0, 600, 1040}},
      {"quarter needs arranged", {0, 0, 960, 520}, false, false, K::none, {0, 0, 960, 520}},
      {"quarter", {0, 0, 960, 520}, false, true, K::quarter, {0, 0, 960, 520}},
      {"full width top half", {0, 0, 1920, 520}, false, true, K::quarter, {0, 0, 1920, 520}},
      {"maximised by rectangle", {0, 2, 1920, 1039}, false, true, K::max, work},
      {"floating window", {100, 100, 500, 400}, false, true, K::none, {100, 100, 500, 400}},
  };
  for (const auto& r : rows) {
    // The zero-width area listed first must not affect the match with the real one.
    auto [kind, rect] = S::decide(r.visible, r.zoomed, r.arranged, {PR{-5, -5, 0, 10}, work}, work);
    EXPECT_EQ(kind, r.kind) << r.name;
    EXPECT_EQ(rect, r.rect) << r.name;
  }
  // An empty target area yields none, even for a zoomed window.
  EXPECT_EQ(S::decide({0, 0, 10, 10}, true, true, {work}, {0, 0, 0, 10}).first, K::none);
  // Laid out in another work area: the second monitor's.
  auto [kind, rect] = S::decide({1, 0, 961, 1040}, false, true, {work}, PR{1920, 0, 2560, 1400});
  EXPECT_EQ(kind, K::left);
  // The half is recomputed for the target area: 2560 / 2 = 1280 wide from x 1920, at full height
  // 1400.
  EXPECT_EQ(rect, PR(1920, 0, 1280, 1400));
  EXPECT_EQ(S::toString(K::vertMax), "VertMax");
  EXPECT_EQ(S::parseKind("Quarter"), K::quarter);
  // Parsing is case-sensitive.
  EXPECT_EQ(S::parseKind("quarter"), std::nullopt);
}

}  // namespace
}  // namespace davoz
