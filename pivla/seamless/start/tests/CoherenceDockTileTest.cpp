#include "pivla/seamless/start/CoherenceDockTile.h"

#include "pivla/seamless/start/tests/StartTestSupport.h"

namespace pivla::seamless {
namespace {

using starttest::StartTest;

// {blue, green, red, alpha} of the pixel at (x, y) counted from the top left.
std::array<uint8_t, 4> px(const ui::NSImage& image, int x, int y) {
  const uint8_t* p = &image.bytes()[size_t(y) * image.bytesPerRow() + size_t(x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

class DockTileTest : public StartTest {
 protected:
  DockTileTest() { ui::NSApplication::shared().setStandardApplicationIcon(standard); }
  ~DockTileTest() override {
    ui::NSApplication::shared().setApplicationIconImage(nullptr);
    ui::NSApplication::shared().setStandardApplicationIcon(nullptr);
    ui::NSApplication::shared().setBadgeLabel("");
  }
  std::shared_ptr<ui::NSImage> standard = ui::NSImage::filled(64, 64, ui::NSColor{0, 0, 1, 1});
  CoherenceDockTile tile;
};

TEST_F(DockTileTest, ResetBeforeAnyGuestIconLeavesTheApplicationIconAlone) {
  auto mine = ui::NSImage::filled(32, 32, ui::NSColor{0, 1, 0, 1});
  ui::NSApplication::shared().setApplicationIconImage(mine);
  tile.show(std::nullopt, nullptr);
  tile.show(5, nullptr);
  EXPECT_EQ(ui::NSApplication::shared().applicationIconImage(), mine);
  EXPECT_EQ(tile.base(), nullptr);
  EXPECT_EQ(tile.draws(), 0);
}

TEST_F(DockTileTest, DrawsTheGuestIconLargeWithTheApplicationIconInTheLowerRight) {
  auto guest = ui::NSImage::filled(48, 48, ui::NSColor{1, 0, 0, 1});
  tile.show(7, guest);
  auto shown = ui::NSApplication::shared().applicationIconImage();
  ASSERT_TRUE(shown);
  ASSERT_EQ(shown->pixelsWide(), 256);
  ASSERT_EQ(shown->pixelsHigh(), 256);
  // The guest icon fills the square inset by 20.48 points.
  EXPECT_EQ(px(*shown, 128, 128), (std::array<uint8_t, 4>{0, 0, 255, 255}));
  EXPECT_EQ(px(*shown, 60, 30), (std::array<uint8_t, 4>{0, 0, 255, 255}));
  EXPECT_EQ(px(*shown, 10, 128)[3], 0);   // left margin: empty
  EXPECT_EQ(px(*shown, 128, 10)[3], 0);   // top margin: empty
  EXPECT_EQ(px(*shown, 245, 128)[3], 0);  // right margin above the badge: empty
  // The application icon sits in the lower right square of 97.28 points, over the guest icon.
  EXPECT_EQ(px(*shown, 250, 250), (std::array<uint8_t, 4>{255, 0, 0, 255}));
  EXPECT_EQ(px(*shown, 170, 170), (std::array<uint8_t, 4>{255, 0, 0, 255}));
  EXPECT_EQ(px(*shown, 150, 170), (std::array<uint8_t, 4>{0, 0, 255, 255}));  // left of the badge: guest
  EXPECT_EQ(tile.base(), standard);
  EXPECT_EQ(tile.shownID(), 7);
}

TEST_F(DockTileTest, RedrawsOnlyForAnotherWindowOrAnotherIconObject) {
  auto a = ui::NSImage::filled(16, 16, ui::NSColor{1, 0, 0, 1});
  auto sameLooking = ui::NSImage::filled(16, 16, ui::NSColor{1, 0, 0, 1});
  tile.show(1, a);
  auto first = ui::NSApplication::shared().applicationIconImage();
  tile.show(1, a);
  EXPECT_EQ(tile.draws(), 1);
  EXPECT_EQ(ui::NSApplication::shared().applicationIconImage(), first);
  tile.show(1, sameLooking);  // identity, not content
  EXPECT_EQ(tile.draws(), 2);
  tile.show(2, sameLooking);
  EXPECT_EQ(tile.draws(), 3);
}

TEST_F(DockTileTest, ResetGivesBackExactlyTheIconCapturedBeforeTheFirstGuestIcon) {
  auto custom = ui::NSImage::filled(32, 32, ui::NSColor{0, 1, 1, 1});
  ui::NSApplication::shared().setApplicationIconImage(custom);
  tile.show(1, ui::NSImage::filled(16, 16, ui::NSColor{1, 0, 0, 1}));
  tile.show(2, ui::NSImage::filled(16, 16, ui::NSColor{0, 1, 0, 1}));
  EXPECT_EQ(tile.base(), custom);  // captured once
  tile.show(std::nullopt, nullptr);
  EXPECT_EQ(ui::NSApplication::shared().applicationIconImage(), custom);
  EXPECT_EQ(tile.shownID(), std::nullopt);
  EXPECT_EQ(tile.shownIcon(), nullptr);
  // Shown again later: the tile is drawn again.
  tile.show(2, ui::NSImage::filled(16, 16, ui::NSColor{0, 1, 0, 1}));
  EXPECT_EQ(tile.draws(), 3);
}

TEST_F(DockTileTest, BadgeIsSetOnlyWhenItChanges) {
  auto& tile = ui::NSApplication::shared().dockTile();
  auto sets = [&] { return tile.badgeLabelSets; };
  int before = sets();
  setDockBadge("2");
  EXPECT_EQ(tile.badgeLabel, "2");
  EXPECT_EQ(sets(), before + 1);
  setDockBadge("2");
  EXPECT_EQ(sets(), before + 1);
  setDockBadge("3");
  EXPECT_EQ(tile.badgeLabel, "3");
  EXPECT_EQ(sets(), before + 2);
  setDockBadge(std::nullopt);
  EXPECT_EQ(tile.badgeLabel, "");
  EXPECT_EQ(sets(), before + 3);
  // Clearing a badge that is not there changes nothing.
  setDockBadge(std::nullopt);
  EXPECT_EQ(sets(), before + 3);
}

}  // namespace
}  // namespace pivla::seamless
