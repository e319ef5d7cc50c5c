// Materials: the tint of each in both appearances, the window's active state and blending.
#include <gtest/gtest.h>

#include "platform/ui/ViewDisplay.h"
#include "platform/ui/VisualEffectView.h"
#include "platform/ui/tests/UITestSupport.h"

namespace {

using namespace ui;
using uitest::UITest;

// Checks an effect view's colour at several points: the value computed for a material, the view's
// own backing colour, the background its layer holds, and the pixels it finally draws. The first
// test changes the appearance and the key window under a live view and expects the layer to be
// recoloured without any redraw request. The others pin the state to active, since their views sit
// in no window that could supply one. The appearance outlives a single view, so it is reset after
// each test.
class VisualEffectViewTest : public UITest {
 protected:
  void TearDown() override { setAppearance(std::nullopt); }
};

TEST_F(VisualEffectViewTest, AMaterialFollowsTheAppearanceAndTheWindowsActiveState) {
  setAppearance(NSAppearanceName::aqua);
  auto w = window(CGRect(100, 100, 400, 300));
  auto other = window(CGRect(600, 100, 200, 200));
  auto sidebar = NSVisualEffectView::make(CGRect(0, 0, 200, 300));
  sidebar->setMaterial(NSVisualEffectMaterial::sidebar);
  w->contentView()->addSubview(sidebar);
  w->makeKeyAndOrderFront();
  ASSERT_TRUE(sidebar->isActive());
  const NSColor lightActive = sidebar->layer()->backgroundColor.value();
  EXPECT_EQ(lightActive, sidebar->backingColor());
  EXPECT_GT(lightActive.red, 0.8) << "a light sidebar";
  EXPECT_EQ(lightActive.alpha, 1) << "behind the window: nothing of the desktop shows through";

  setAppearance(NSAppearanceName::darkAqua);
  EXPECT_LT(sidebar->layer()->backgroundColor->red, 0.3) << "recoloured on the appearance change";

  // Another window takes the keys: the sidebar turns to its inactive backing, and back.
  const NSColor darkActive = *sidebar->layer()->backgroundColor;
  other->makeKeyAndOrderFront();
  // Both conditions must be gone before the inactive colour is checked; a window that was still
  // key or main would leave the cause of a failure unclear.
  ASSERT_FALSE(w->isKeyWindow());
  ASSERT_FALSE(w->isMainWindow());
  EXPECT_FALSE(sidebar->isActive());
  EXPECT_NE(*sidebar->layer()->backgroundColor, darkActive);
  EXPECT_EQ(*sidebar->layer()->backgroundColor, sidebar->backingColor());
  // A view that is always active ignores the window.
  sidebar->setState(NSVisualEffectState::active);
  EXPECT_EQ(*sidebar->layer()->backgroundColor, darkActive);
  // The window is key again here, so the inactive result below can only come from the view's own
  // state.
  w->makeKeyAndOrderFront();
  sidebar->setState(NSVisualEffectState::inactive);
  EXPECT_FALSE(sidebar->isActive());
}

TEST_F(VisualEffectViewTest, WithinTheWindowTheTintIsTranslucentAndEachMaterialFollowsTheAppearance) {
  auto hud = NSVisualEffectView::make(CGRect(0, 0, 100, 30));
  hud->setMaterial(NSVisualEffectMaterial::hudWindow);
  hud->setState(NSVisualEffectState::active);
  hud->setBlendingMode(NSVisualEffectBlendingMode::withinWindow);
  EXPECT_LT(hud->backingColor().alpha, 1);
  // Title bar and window background differ from each other, and light from dark.
  using M = NSVisualEffectMaterial;
  for (auto m : {M::titlebar, M::sidebar, M::popover, M::sheet, M::windowBackground, M::hudWindow}) {
    SCOPED_TRACE(int(m));
    EXPECT_GT(NSVisualEffectView::materialColor(m, NSAppearanceName::aqua, true).red,
              NSVisualEffectView::materialColor(m, NSAppearanceName::darkAqua, true).red + 0.5);
  }
  EXPECT_NE(NSVisualEffectView::materialColor(M::titlebar, NSAppearanceName::aqua, true),
            NSVisualEffectView::materialColor(M::windowBackground, NSAppearanceName::aqua, true));
}

TEST_F(VisualEffectViewTest, AMaskImageIsStretchedOverTheViewKeepingItsCorners) {
  // A 9 × 9 mask: transparent in its four corner pixels, opaque elsewhere.
  std::vector<uint8_t> px(9 * 9 * 4, 255);
  // Four zero bytes clear one pixel, alpha included. For x = 8, y = 8 the offset is (8 * 9 + 8) *
  // 4 = 320, the last pixel of the 324 bytes.
  for (int y : {0, 8})
    for (int x : {0, 8}) std::fill_n(&px[size_t(y * 9 + x) * 4], 4, uint8_t(0));
  auto mask = std::make_shared<NSImage>(9, 9, std::move(px));
  auto v = NSVisualEffectView::make(CGRect(0, 0, 60, 30));
  v->setState(NSVisualEffectState::active);
  // Insets of 4 split the 9 pixels into 4 + 1 + 4, so only the middle one stretches: at width 60
  // it covers 52.
  v->setMaskImage(mask, 4);
  auto alphaAt = [&](int x, int y) {
    // Draws the view afresh on each call, so a check sees the current frame and mask.
    auto image = cacheDisplay(*v);
    return int(image->bytes()[size_t(y) * size_t(image->bytesPerRow()) + size_t(x) * 4 + 3]);
  };
  EXPECT_EQ(alphaAt(0, 0), 0);
  EXPECT_EQ(alphaAt(59, 29), 0);
  EXPECT_EQ(alphaAt(1, 0), 255) << "the corner keeps its size: one pixel";
  EXPECT_EQ(alphaAt(30, 15), 255);
  // A new size stretches it again; no image, no mask.
  v->setFrame(CGRect(0, 0, 100, 40));
  EXPECT_EQ(alphaAt(99, 39), 0);
  EXPECT_EQ(alphaAt(98, 39), 255);
  v->setMaskImage(nullptr, 0);
  EXPECT_EQ(alphaAt(0, 0), 255);
}

}  // namespace
