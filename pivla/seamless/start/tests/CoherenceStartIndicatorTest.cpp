/*
 * Checks the small window shown while Windows starts: its place, texts, colours, button and
 * rounded mask. The name is given once to make(), while setStatus() changes the status line and
 * the spoken label built from both. Most tests read the parts of an indicator that was never
 * presented; the placement and action tests present it and close it again. The mask test needs no
 * indicator and reads pixels instead.
 */
#include "pivla/seamless/start/CoherenceStartIndicator.h"

#include "pivla/seamless/start/tests/StartTestSupport.h"
#include "platform/ui/Appearance.h"

namespace pivla::seamless {
namespace {

using starttest::StartTest;

class StartIndicatorTest : public StartTest {};

// The window is centred, 720 − 360 / 2 = 540. The visible frame ends at 25 + 875 = 900 and the
// window at 760 + 84 = 844, which leaves 56 points above it.
TEST_F(StartIndicatorTest, SitsAtTheTopCentreOfTheMainScreenAndFadesIn) {
  auto target = std::make_shared<ui::NSObject>();
  auto indicator = CoherenceStartIndicator::make("Ofis", target);
  EXPECT_FALSE(indicator->isVisible());
  EXPECT_EQ(indicator->status(), "Windows başlatılıyor…");
  EXPECT_EQ(indicator->accessibilityLabel(), "Ofis: Windows başlatılıyor…");
  indicator->present();
  EXPECT_TRUE(indicator->isVisible());
  // Visible frame 1440 × 875 at (0, 25).
  EXPECT_EQ(indicator->frame(), CGRect(540, 760, 360, 84));
  EXPECT_EQ(indicator->alphaValue(), 1.0);
  // Floating keeps it above ordinary windows, including the VM's own.
  EXPECT_EQ(indicator->level(), ui::NSWindowLevels::floating);
  // Moves to the active desktop, allowed beside full-screen windows.
  EXPECT_EQ(indicator->collectionBehavior(), 258u);
  EXPECT_FALSE(indicator->hasHostFrame());
  EXPECT_TRUE(indicator->isMovableByWindowBackground);
  EXPECT_EQ(indicator->icon()->imageScaling(), ui::NSImageScaling::scaleProportionallyUpOrDown);
  EXPECT_FALSE(indicator->canBecomeMainWindow());
  EXPECT_TRUE(indicator->progress()->isIndeterminate());
  EXPECT_TRUE(indicator->progress()->isAnimating());
  EXPECT_EQ(indicator->progress()->style(), ui::NSProgressIndicator::Style::bar);
  EXPECT_EQ(indicator->progress()->controlSize(), ui::NSControlSize::small);
  indicator->close();
}

TEST_F(StartIndicatorTest, StatusChangesTheLineAndTheAccessibilityLabelNotTheName) {
  auto indicator = CoherenceStartIndicator::make("Ofis", std::weak_ptr<ui::NSObject>());
  indicator->setStatus("Oturum açılıyor…");
  EXPECT_EQ(indicator->statusLabel()->stringValue(), "Oturum açılıyor…");
  EXPECT_EQ(indicator->accessibilityLabel(), "Ofis: Oturum açılıyor…");
  // Where a screen reader finds it: the content view, one group element.
  EXPECT_EQ(indicator->contentView()->accessibilityLabel(), "Ofis: Oturum açılıyor…");
  EXPECT_EQ(indicator->contentView()->accessibilityRole(), ui::NSAccessibilityRole::group);
  EXPECT_EQ(indicator->nameLabel()->stringValue(), "Ofis");
}

// The appearance is set before make(), and each pass makes a new indicator, so this covers the
// colours chosen at making, not a change while one is open.
TEST_F(StartIndicatorTest, TheNameIsInTheLabelColourAndTheStatusInTheSecondaryOne) {
  for (bool dark : {false, true}) {
    ui::setEffectiveAppearanceDark(dark);
    auto indicator = CoherenceStartIndicator::make("Ofis", std::weak_ptr<ui::NSObject>());
    EXPECT_EQ(indicator->nameLabel()->textColor(), ui::systemColor(graphics::SystemColor::label)) << dark;
    EXPECT_EQ(indicator->statusLabel()->textColor(), ui::systemColor(graphics::SystemColor::secondaryLabel)) << dark;
  }
  EXPECT_NE(ui::systemColor(graphics::SystemColor::label), ui::systemColor(graphics::SystemColor::secondaryLabel));
  ui::setAppearance(std::nullopt);
}

// The name has to give way, not the button: 200 wide letters must end at or before the button's
// left edge, and the button keeps 16 points to the window's right edge.
TEST_F(StartIndicatorTest, LongNameLeavesTheButtonAtFullSize) {
  auto shortOne = CoherenceStartIndicator::make("Ofis", std::weak_ptr<ui::NSObject>());
  auto longOne = CoherenceStartIndicator::make(std::string(200, 'W'), std::weak_ptr<ui::NSObject>());
  EXPECT_EQ(longOne->button()->frame(), shortOne->button()->frame());
  CGRect name = longOne->nameLabel()->frame(), button = longOne->button()->frame();
  EXPECT_LE(name.maxX(), button.minX());
  EXPECT_LE(button.maxX(), CoherenceStartIndicator::kWidth - 16);
  EXPECT_EQ(longOne->button()->title(), "Pencereyi Göster");
}

TEST_F(StartIndicatorTest, ButtonCallsBackAndMenuCommandsReachTheWindowController) {
  auto controller = std::make_shared<ui::NSObject>();
  int shows = 0, toggles = 0;
  controller->setActionHandler("toggleCoherence:", [&](ui::NSObject*) { ++toggles; });
  auto indicator = CoherenceStartIndicator::make("Ofis", controller);
  indicator->onShowWindow = [&] { ++shows; };
  indicator->present();
  // Needed before sendAction(): without a target the search for a handler starts at the key
  // window, and from there it reaches the controller given to make().
  indicator->makeKeyWindow();
  ASSERT_TRUE(indicator->isKeyWindow());
  EXPECT_FALSE(indicator->isMainWindow());
  driver.click(*indicator->button(), CGPoint{4.0, 4.0});
  settle();
  EXPECT_EQ(shows, 1);
  EXPECT_TRUE(ui::NSApplication::shared().sendAction("toggleCoherence:", nullptr, nullptr));
  EXPECT_EQ(toggles, 1);
  controller.reset();  // held weakly: gone means no target
  EXPECT_EQ(ui::NSApplication::shared().targetForAction("toggleCoherence:"), nullptr);
  indicator->close();
}

TEST_F(StartIndicatorTest, RoundedMaskKeepsItsCornersWhenStretched) {
  auto mask = roundedMaskImage(14);
  ASSERT_TRUE(mask);
  // Two corners of 14 and one pixel between them: 14 + 1 + 14 = 29. Pixel 14 is that middle one,
  // the part that can be stretched.
  EXPECT_EQ(mask->pixelsWide(), 29);
  EXPECT_EQ(mask->pixelsHigh(), 29);
  auto alpha = [](const ui::NSImage& i, int x, int y) { return i.bytes()[size_t(y) * i.bytesPerRow() + size_t(x) * 4 + 3]; };
  EXPECT_EQ(alpha(*mask, 0, 0), 0);
  EXPECT_EQ(alpha(*mask, 14, 14), 255);
  // The corners keep their 14 pixels and just the middle grows, here to 360 − 28 = 332 columns and
  // 84 − 28 = 56 rows.
  auto big = stretchedMask(*mask, 14, CGSize{360.0, 84.0});
  ASSERT_EQ(big->pixelsWide(), 360);
  ASSERT_EQ(big->pixelsHigh(), 84);
  for (auto [x, y] : std::vector<std::pair<int, int>>{{0, 0}, {359, 0}, {0, 83}, {359, 83}, {1, 1}})
    EXPECT_EQ(alpha(*big, x, y), 0) << x << "," << y;
  // (14, 14) is the first pixel past the corner. Scaling the whole image would map it back to
  // about (1, 5), still outside the curve, and so make it clear.
  for (auto [x, y] : std::vector<std::pair<int, int>>{{180, 42}, {0, 42}, {359, 42}, {180, 0}, {14, 14}})
    EXPECT_EQ(alpha(*big, x, y), 255) << x << "," << y;
}

}  // namespace
}  // namespace pivla::seamless
