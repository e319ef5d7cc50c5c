/*
 * Checks how a normalised pointer position becomes an absolute one in 0...32767. A layout names a
 * reference rectangle and the shown monitor inside it; map() squeezes positions into that part, or
 * uses the full range when the layout is unusable. PointerLayoutStore keeps the layout, the
 * displayed size and an on/off switch, and decides whether mapping applies.
 */
#include "vmm/input/PointerMapping.h"
#include "vmm/machine/MonitorSettings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace davoz {
namespace {

// The reference spans both monitors; the shown one is its right half.
const PointerLayout kTwoMonitors{{0, 0, 3840, 1080}, {1920, 0, 1920, 1080}};
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(PointerMappingTest, MapsIntoTheShownMonitorsSubRange) {
  struct Case {
    double nx, ny;
    int64_t x, y;
  };
  // Edges land on pixel centres: 1920.5 / 3840 · 32767 = 16387.8, rounded to 16388. Positions
  // outside 0...1 are clamped first.
  const Case cases[] = {
      {0, 0, 16388, 15}, {0.5, 0.5, 24575, 16384}, {1, 1, 32763, 32752},
      {-3, -3, 16388, 15}, {7, 7, 32763, 32752},
  };
  ASSERT_TRUE(kTwoMonitors.needsMapping());
  for (const auto& c : cases)
    EXPECT_EQ(PointerMapping::map(c.nx, c.ny, kTwoMonitors), (AbsolutePoint{c.x, c.y}))
        << c.nx << "," << c.ny;
}

TEST(PointerMappingTest, UnmappedPositionsTruncate) {
  struct Case {
    double nx, ny;
    int64_t x, y;
  };
  // Without a layout the result is cut, not rounded: 0.5 · 32767 = 16383.5 gives 16383, where the
  // mapped case gives 16384. NaN becomes 0.
  const Case cases[] = {
      {0.5, 0, 16383, 0}, {1, 1, 32767, 32767}, {-3, 7, 0, 32767},
      {std::numeric_limits<double>::quiet_NaN(), 0.25, 0, 8191},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PointerMapping::map(c.nx, c.ny, std::nullopt), (AbsolutePoint{c.x, c.y}));
}

TEST(PointerMappingTest, UnusableLayoutsLeavePositionsUnmapped) {
  const PointerLayout layouts[] = {
      {{0, 0, 3840, 1080}, {0, 0, 3840, 1080}},     // the reference itself
      {{0, 0, 3840, 1080}, {1920, 0, 2000, 1080}},  // sticks out on the right
      {{0, 0, 3840, 1080}, {-1, 0, 1920, 1080}},    // sticks out on the left
      {{0, 0, 3840, 1080}, {1920, 0, 0, 1080}},     // no width
      {{0, 0, 0, 1080}, {0, 0, 1, 1}},              // no reference
      // Far edges beyond the 64-bit range must not wrap round into the reference.
      {{0, 0, 3840, 1080}, {kMax, 0, 1, 1080}},
      {{0, 0, 3840, 1080}, {0, kMax - 5, 1920, 10}},
      {{kMin, kMin, kMax, kMax}, {kMax - 1, kMax - 1, kMax, kMax}},
  };
  for (const auto& layout : layouts) {
    EXPECT_FALSE(layout.needsMapping());
    EXPECT_EQ(PointerMapping::map(0.5, 1, layout), (AbsolutePoint{16383, 32767}));
  }
  // The indices refer to table rows: 3 has no width, 0 equals its reference.
  EXPECT_FALSE(layouts[3].reachable());
  EXPECT_TRUE(layouts[0].reachable());  // edges may coincide
}

TEST(PointerMappingTest, GuestPixel) {
  GuestRect ref{0, 0, 1920, 1080};
  // The top value must hit the last pixel, 1919, and not one past it.
  EXPECT_EQ(PointerMapping::guestPixel(32767, 0, ref), (AbsolutePoint{1919, 0}));
  EXPECT_EQ(PointerMapping::guestPixel(16384, 0, ref).x, 960);
  EXPECT_EQ(PointerMapping::guestPixel(0, 32767, GuestRect{100, 50, 10, 10}),
            (AbsolutePoint{100, 59}));
}

TEST(PointerLayoutStoreTest, AppliesOnlyToTheMatchingDisplayedSize) {
  PointerLayoutStore store;
  EXPECT_EQ(store.current(), std::nullopt);
  EXPECT_EQ(store.map(0, 0, 1920, 1080), (AbsolutePoint{0, 0}));
  store.set(kTwoMonitors);
  EXPECT_EQ(store.current(), kTwoMonitors);
  EXPECT_EQ(store.map(0, 0, 1920, 1080), (AbsolutePoint{16388, 15}));
  // The displayed size differs from the shown monitor's, so the layout is ignored but kept.
  EXPECT_EQ(store.map(0, 0, 1280, 800), (AbsolutePoint{0, 0}));
  // A size of 0 by 0 counts as unknown and doesn't block the layout.
  EXPECT_EQ(store.map(0, 0, 0, 0), (AbsolutePoint{16388, 15}));
  // Without a size the recorded one applies.
  EXPECT_EQ(store.map(0, 0), (AbsolutePoint{16388, 15}));
  store.setDisplayed(1280, 800);
  EXPECT_EQ(store.map(0, 0), (AbsolutePoint{0, 0}));
  store.setDisplayed(1920, 1080);
  EXPECT_EQ(store.map(0, 0), (AbsolutePoint{16388, 15}));
  store.set(std::nullopt);
  EXPECT_EQ(store.map(0, 0), (AbsolutePoint{0, 0}));
}

TEST(PointerLayoutStoreTest, FollowsTheMonitorsSwitch) {
  for (const bool enabled : {true, false}) {
    PointerLayoutStore store(enabled);
    store.set(kTwoMonitors);
    EXPECT_EQ(store.enabled(), enabled);
    EXPECT_EQ(store.effective(1920, 1080).has_value(), enabled);
  }
  PointerLayoutStore store(false);
  store.set(kTwoMonitors);
  // A layout set while switched off is remembered and takes effect on enabling.
  store.setEnabled(true);
  EXPECT_EQ(store.effective(1920, 1080), kTwoMonitors);
}

}  // namespace
}  // namespace davoz
