/*
 * Checks the banner geometry in three stages: the frames inside the view, the window frame for one
 * height change, and the record of growth already applied. The first two are tables of pure calls.
 * The last one runs updates in sequence on one object, so the order of its lines matters.
 */
#include <gtest/gtest.h>

#include <limits>

#include "vmm/display/policies/BannerLayout.h"

namespace davoz {
namespace {

using BannerLayout::Frames;
using BannerLayout::Growth;

TEST(BannerLayout, Frames) {
  struct Case {
    const char* name;
    CGSize bounds;
    double statusBar, banner;
    bool reserve;
    Frames expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The guest starts at the status bar's height and the banner ends at the view's height.
  // Reserving takes the banner off the guest: 600 - 22 - 30 = 548. Negative and NaN heights count
  // as 0, and a guest height never drops below 0.
  const Case cases[] = {
      {"banner over the guest", {800, 600}, 22, 30, false, {{0, 22, 800, 578}, {0, 570, 800, 30}}},
      {"banner reserved", {800, 600}, 22, 30, true, {{0, 22, 800, 548}, {0, 570, 800, 30}}},
      {"negative banner", {800, 600}, 22, -30, true, {{0, 22, 800, 578}, {0, 600, 800, 0}}},
      {"NaN status bar", {800, 600}, nan, 0, true, {{0, 0, 800, 600}, {0, 600, 800, 0}}},
      {"status bar taller than the view",
       {800, 600},
       700,
       0,
       false,
       {{0, 700, 800, 0}, {0, 600, 800, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BannerLayout::frames(c.bounds, c.statusBar, c.banner, c.reserve), c.expected);
  }
}

TEST(BannerLayout, WindowFrame) {
  const CGRect visible(0, 0, 1440, 875);
  struct Case {
    const char* name;
    CGRect frame;
    double delta;
    std::optional<CGRect> expected;
  };
  // The top edge stays put where the screen allows it: 100 + 600 = 70 + 630. From y = 10 a growth
  // of 30 would reach -20, so the bottom stops at 0.
  const Case cases[] = {
      {"nothing to do", {100, 100, 800, 600}, 0, std::nullopt},
      {"grows downwards", {100, 100, 800, 600}, 30, CGRect(100, 70, 800, 630)},
      {"shrinks", {100, 100, 800, 600}, -30, CGRect(100, 130, 800, 570)},
      {"shrinks to nothing", {100, 100, 800, 30}, -30, std::nullopt},
      {"moved up to the visible bottom", {100, 10, 800, 600}, 30, CGRect(100, 0, 800, 630)},
      {"cannot grow on this screen", {100, 10, 800, 850}, 30, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BannerLayout::windowFrame(c.frame, c.delta, visible), c.expected);
  }
}

TEST(BannerLayout, GrowthRetriesTheWholeDifference) {
  const CGRect visible(0, 0, 1440, 875);
  Growth g;
  // 10 points above the visible bottom: 30 taller, bottom down 10, top up 20.
  EXPECT_EQ(g.update(30, {100, 10, 800, 600}, visible, true), CGRect(100, 0, 800, 630));
  EXPECT_EQ(g.grown, 30);
  EXPECT_EQ(g.update(30, {100, 0, 800, 630}, visible, true), std::nullopt);  // nothing new

  // A refused update must leave grown at 0, so that a later call tries all 30 points again. Here
  // 850 + 30 exceeds the 875 available.
  Growth blocked;
  EXPECT_EQ(blocked.update(30, {100, 10, 800, 850}, visible, true), std::nullopt);
  EXPECT_EQ(blocked.grown, 0);
  EXPECT_EQ(blocked.update(30, {100, 10, 800, 600}, visible, false), std::nullopt);
  EXPECT_EQ(blocked.grown, 0);
  EXPECT_EQ(blocked.update(-5, {100, 100, 800, 600}, visible, true), std::nullopt);  // reads as 0

  g.reset(-3);
  EXPECT_EQ(g, Growth(0));
  // With 12 points on record, a wanted height of 0 gives a change of -12: y goes from 100 to 112
  // and the height from 600 to 588.
  g.reset(12);
  EXPECT_EQ(g.update(0, {100, 100, 800, 600}, visible, true), CGRect(100, 112, 800, 588));
  EXPECT_EQ(g.grown, 0);
}

}  // namespace
}  // namespace davoz
