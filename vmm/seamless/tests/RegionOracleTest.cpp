// The rectangle algebra of seamless mode checked against pixman regions on seeded random input.
#include <gtest/gtest.h>

#include "vmm/seamless/tests/RegionOracle.h"
#include "vmm/seamless/CoherenceDragTaint.h"
#include "vmm/seamless/CoherenceDragTrail.h"
#include "vmm/seamless/CoherenceFrameSync.h"
#include "vmm/seamless/CoherenceOcclusion.h"

namespace davoz {
namespace {

using seamless_test::coversExactly;
using seamless_test::randomRect;
using seamless_test::Region;
using seamless_test::toCG;
using Rect = VDisplayPCI::Rect;

// Rounds per test, except for the stacked-window test, which sets its own lower number.
constexpr int kRounds = 3000;

// Cuts up to seven rectangles out of one non-empty rectangle and expects the remainder as pieces
// that do not overlap.
TEST(RegionOracle, FrameSyncSubtractMatchesPixman) {
  // The fixed seed repeats the same sequence on each run, so the round number in a failure message
  // is enough to find the input again.
  std::mt19937 rng(20261217);
  for (int round = 0; round < kRounds; ++round) {
    Rect a = randomRect(rng, 400, 300, false);
    std::vector<Rect> cutters(rng() % 8);
    // Cutters may have zero width or height; those must remove nothing, as Region::of skips them
    // too.
    for (auto& c : cutters) c = randomRect(rng, 400, 200);
    auto pieces = CoherenceFrameSync::subtract({a}, cutters);
    ASSERT_TRUE(coversExactly(pieces, Region::of({a}).minus(Region::of(cutters))))
        << "round " << round;
    // coversExactly cannot see an empty piece, since it changes neither the union nor the area
    // sum.
    for (const auto& p : pieces) ASSERT_TRUE(p.width > 0 && p.height > 0);
  }
}

// Checks both answers of visibleRegion: no value when no occluder overlaps the window, otherwise
// the list of pieces still visible. A fully covered window must therefore give a value holding an
// empty list, not a missing value.
TEST(RegionOracle, VisibleRegionMatchesPixman) {
  std::mt19937 rng(7);
  for (int round = 0; round < kRounds; ++round) {
    CGRect window = toCG(randomRect(rng, 500, 400, false));
    std::vector<CGRect> occluders(rng() % 10);
    for (auto& o : occluders) o = toCG(randomRect(rng, 500, 300));
    auto region = CoherenceOcclusion::visibleRegion(window, occluders);
    Region expected = Region::of({window}).minus(Region::of(occluders));
    // Only a shared area counts as meeting. A window ending at x = 100 and an occluder starting
    // there have an empty intersection, so no value is expected.
    bool meets = !(Region::of({window}).meet(Region::of(occluders)).empty());
    ASSERT_EQ(region.has_value(), meets) << "round " << round;
    if (region) {
      ASSERT_TRUE(coversExactly(*region, expected)) << "round " << round;
    }
  }
}

// Takes the occluder lists from a whole window stack and feeds them to visibleRegion, so the two
// functions are checked together.
TEST(RegionOracle, StackedOccludersMatchPixman) {
  std::mt19937 rng(99);
  for (int round = 0; round < 500; ++round) {
    std::vector<GuestWindowInfo> stack(1 + rng() % 12);
    int64_t id = 1;
    for (auto& w : stack) {
      Rect r = randomRect(rng, 1000, 500, false);
      // Ids start at 1 and are unique, because the result of occluders is looked up by id below.
      w.id = id++;
      w.x = r.x, w.y = r.y, w.width = r.width, w.height = r.height;
    }
    auto occ = CoherenceOcclusion::occluders(stack, {}, {});
    for (size_t i = 0; i < stack.size(); ++i) {
      const auto& w = stack[i];
      CGRect frame(w.x, w.y, w.width, w.height);
      std::vector<CGRect> above;
      // The stack runs from back to front: window i is covered by the windows at higher indexes.
      for (size_t j = i + 1; j < stack.size(); ++j)
        above.emplace_back(stack[j].x, stack[j].y, stack[j].width, stack[j].height);
      // This compares the lists element by element, so the occluders must also come in stack
      // order.
      ASSERT_EQ(occ[w.id], above);
      auto region = CoherenceOcclusion::visibleRegion(frame, occ[w.id]);
      // No value means that nothing overlaps the frame, which leaves no pieces to compare.
      if (!region) continue;
      ASSERT_TRUE(coversExactly(*region, Region::of({frame}).minus(Region::of(above))));
    }
  }
}

// Expected copy area: the dirty rectangles plus the unknown ones, clipped to the crop, minus the
// excluded ones. Expected fill area: whatever part of the unknown rectangles is not copied,
// including parts outside the crop.
TEST(RegionOracle, UnderlayRefreshMatchesPixman) {
  std::mt19937 rng(2024);
  for (int round = 0; round < kRounds; ++round) {
    Rect crop = randomRect(rng, 300, 300, false);
    auto list = [&](int n, int side) {
      // The count stays below n, so list(5, 150) gives zero to four rectangles.
      std::vector<Rect> v(rng() % n);
      for (auto& r : v) r = randomRect(rng, 400, side);
      return v;
    };
    auto unknown = list(5, 150), exclude = list(4, 150);
    std::optional<std::vector<Rect>> dirty;
    // About one round in three leaves dirty unset, which stands for the whole crop. A list that is
    // set but empty is a different case: then only the unknown rectangles add work.
    if (rng() % 3) dirty = list(6, 200);
    auto [copy, fill] = CoherenceDragTrail::underlayRefresh(crop, unknown, dirty, exclude);
    Region work = dirty ? Region::of(*dirty) : Region::of({crop});
    work = work.plus(Region::of(unknown)).meet(Region::of({crop}));
    Region expectedCopy = work.minus(Region::of(exclude));
    ASSERT_TRUE(coversExactly(copy, expectedCopy)) << "round " << round;
    // Unknown rectangles may overlap each other, so fill is checked as a covered area only.
    ASSERT_TRUE(Region::of(fill) == Region::of(unknown).minus(expectedCopy)) << "round " << round;
  }
}

// covered(a, b) must hold exactly when nothing of a is left after removing b, even if it takes
// several rectangles of b together to cover one of a.
TEST(RegionOracle, TaintCoverageMatchesPixman) {
  std::mt19937 rng(31337);
  for (int round = 0; round < kRounds; ++round) {
    // a has at least one non-empty rectangle, so a round with an empty b must give false.
    std::vector<Rect> a(1 + rng() % 3), b(rng() % 6);
    for (auto& r : a) r = randomRect(rng, 300, 200, false);
    for (auto& r : b) r = randomRect(rng, 300, 250);
    bool expected = Region::of(a).minus(Region::of(b)).empty();
    ASSERT_EQ(CoherenceDragTaint::covered(a, b), expected) << "round " << round;
  }
}

// Expects one band for each screen with a positive area, and no band reaching outside the union of
// the screens.
TEST(RegionOracle, TaskbarBandsLieInsideTheirScreens) {
  std::mt19937 rng(5);
  for (int round = 0; round < kRounds; ++round) {
    std::vector<Rect> screens(1 + rng() % 3);
    for (auto& s : screens) s = randomRect(rng, 4000, 3000);
    auto bands = CoherenceFrameSync::taskbarBands(screens);
    Region all = Region::of(screens);
    ASSERT_TRUE(Region::of(bands).minus(all).empty());
    size_t positive = 0;
    // The condition adds 1 or 0, so a screen without width or height is not counted.
    for (const auto& s : screens) positive += s.width > 0 && s.height > 0;
    ASSERT_EQ(bands.size(), positive);
  }
}

}  // namespace
}  // namespace davoz
