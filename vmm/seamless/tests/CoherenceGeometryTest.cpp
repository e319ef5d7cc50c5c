/*
 * Checks how guest windows are placed on the Mac desktop. The geometry object converts between
 * guest pixels, counted from the top left, and Mac points, counted from the bottom left, using one
 * scale and the guest size. The plan helpers then decide which windows are shown, in what stacking
 * order, and which have to go. The level helpers map a window's kind, topmost flag and owner to a
 * Mac window level.
 */
#include "vmm/seamless/CoherenceGeometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace davoz {
namespace {

TEST(CoherenceGeometry, InitNormalisesScaleAndSizes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A scale that cannot be divided by falls back to 1.0, and guest sizes below 1 are raised to 1,
  // so later divisions stay defined.
  for (double bad : {0.0, -2.0, std::numeric_limits<double>::infinity(), nan})
    EXPECT_EQ(CoherenceGeometry(CGRect(), bad, 10, 10).scale, 1.0);
  EXPECT_EQ(CoherenceGeometry(CGRect(), 2, 0, -5).guestW, 1);
  EXPECT_EQ(CoherenceGeometry(CGRect(), 2, 0, -5).guestH, 1);
  EXPECT_EQ(CoherenceGeometry(CGRect(), 2, 1, 1).guestW, 1);
}

TEST(CoherenceGeometry, FramesAndBack) {
  CoherenceGeometry g(CGRect(0, 0, 1440, 900), 2, 2880, 1800);
  // At scale 2 the window is 100 x 50 points. Its top touches the top of the screen, so its bottom
  // edge lies at 900 - 50 = 850.
  EXPECT_EQ(g.macFrame(0, 0, 200, 100), CGRect(0, 850, 100, 50));
  EXPECT_EQ(g.guestRect(CGRect(0, 850, 100, 50)), CoherencePixelRect(0, 0, 200, 100));
  EXPECT_EQ(g.guestRect(CGRect(5.25, 850, 100, 50)).x, 11);   // 10.5 rounds away from zero
  EXPECT_EQ(g.guestRect(CGRect(-5.25, 850, 100, 50)).x, -11);
  // The result is a fraction of the guest image: 288 / 2880 = 0.1 and 1440 / 2880 = 0.5.
  EXPECT_EQ(g.contentsRect(288, 180, 1440, 900), CGRect(0.1, 0.1, 0.5, 0.5));
  // Points are floored, unlike rectangles: 100 + 0.8 stays at 100, and 100 - 0.8 becomes 99.
  EXPECT_EQ(g.guestPoint(100, 50, CGPoint{0.4, 0.6}), std::make_pair(int64_t(100), int64_t(51)));
  EXPECT_EQ(g.guestPoint(100, 50, CGPoint{-0.4, 0}), std::make_pair(int64_t(99), int64_t(50)));
}

TEST(CoherenceGeometry, AbsoluteTable) {
  CoherenceGeometry g(CGRect(0, 0, 960, 540), 2, 1920, 1080);
  // Positions map onto 0 to 32767 and are clamped at both ends. The middle, 16383.5, is cut to
  // 16383.
  const std::pair<int64_t, int64_t> rows[] = {{0, 0}, {960, 16383}, {1920, 32767}, {-10, 0}, {5000, 32767}};
  for (auto [x, expected] : rows) EXPECT_EQ(g.absolute(x, 0).first, expected) << x;
  EXPECT_EQ(g.absolute(0, 1080).second, 32767);
}

TEST(CoherenceGeometry, GuestResolutionUsesAutoResolution) {
  EXPECT_EQ(CoherenceGeometry::guestResolution(CGSize{1512, 982}, 2),
            std::make_pair(int64_t(3024), int64_t(1964)));
  EXPECT_EQ(CoherenceGeometry::guestResolution(CGSize{0, 982}, 2), std::nullopt);
}

GuestWindowInfo win(int64_t id, int64_t z) {
  GuestWindowInfo w;
  w.id = id;
  w.z = z;
  // The size must not be zero, as a window without height is treated as invisible.
  w.width = w.height = 10;
  return w;
}

TEST(CoherencePlan, BottomToTopAndRemoved) {
  GuestWindowList list;
  list.windows = {win(1, 0), win(2, 2), win(3, 1)};
  // z 0 is the topmost window, so the order runs from the highest z down to 0.
  auto order = CoherencePlan::visibleBottomToTop(list);
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0].id, 2);
  EXPECT_EQ(order[1].id, 3);
  EXPECT_EQ(order[2].id, 1);
  list.windows = {win(1, 5), win(2, 5), win(3, 0), win(4, 0)};
  list.windows[2].state = GuestWindowState::minimized;
  list.windows[3].height = 0;
  order = CoherencePlan::visibleBottomToTop(list);
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0].id, 2);  // same z: the later one is lower
  EXPECT_EQ(order[1].id, 1);

  GuestWindowList next;
  next.windows = {win(1, 0), win(2, 0)};
  next.windows[1].state = GuestWindowState::minimized;
  // A minimized window counts as removed just like one that is absent from the list.
  EXPECT_EQ(CoherencePlan::removed({1, 2, 3}, next), (std::set<int64_t>{2, 3}));
  EXPECT_EQ(CoherencePlan::removed({}, GuestWindowList{}), std::set<int64_t>{});
}

TEST(CoherenceWindowLevel, LevelTable) {
  using L = CoherenceWindowLevel;
  struct Row {
    GuestWindowKind kind;
    bool notification;
    std::optional<bool> topmost;
    std::optional<int64_t> owner;
    L level;
  };
  // An app window stays normal whatever its other fields say. For popups a notification goes to
  // the menu level; otherwise being topmost and having an owner each lift the level by one step.
  // An unknown topmost flag is not the same as false: with an owner it gives popUpMenu, not
  // floating.
  const Row rows[] = {
      {GuestWindowKind::app, true, true, 4, L::normal},
      {GuestWindowKind::popup, true, false, std::nullopt, L::popUpMenu},
      {GuestWindowKind::popup, false, std::nullopt, 4, L::popUpMenu},
      {GuestWindowKind::popup, false, false, std::nullopt, L::normal},
      {GuestWindowKind::popup, false, false, 4, L::floating},
      {GuestWindowKind::popup, false, true, std::nullopt, L::floating},
      {GuestWindowKind::popup, false, true, 4, L::popUpMenu},
  };
  for (const auto& row : rows) {
    GuestWindowInfo w;
    w.kind = row.kind;
    w.notification = row.notification;
    w.topmost = row.topmost;
    w.owner = row.owner;
    EXPECT_EQ(CoherenceWindowLevels::levelFor(w), row.level);
  }
  // These are the numeric values AppKit uses for its pop-up menu and floating window levels.
  EXPECT_EQ(CoherenceWindowLevels::macLevel(L::popUpMenu), 101);
  EXPECT_EQ(CoherenceWindowLevels::macLevel(L::floating), 3);
}

}  // namespace
}  // namespace davoz
