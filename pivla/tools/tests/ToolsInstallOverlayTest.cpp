// The install overlay in the real window (offscreen), placed by the overlay coordinator: while
// shown, the user's clicks and keys never reach the guest's devices.
#include <gtest/gtest.h>

#include "pivla/tools/ToolsInstallOverlayView.h"
#include "pivla/tools/ToolsWindow.h"
#include "pivla/window/GuestWindowControl.h"
#include "pivla/window/tests/WindowTestSupport.h"
#include "platform/ui/Appearance.h"

namespace pivla {
namespace {

// The tools' window part with the user's hides counted, not passed on.
class HideCountingTools : public VMOverlayTools {
 public:
  explicit HideCountingTools(std::shared_ptr<VMOverlayTools> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<VMToolsOverlay> makeOverlay() override { return inner_->makeOverlay(); }
  std::shared_ptr<VMOverlayPolicy> makeBanner(VMOverlayCoordinator& coordinator,
                                              GuestWindowController& controller) override {
    return inner_->makeBanner(coordinator, controller);
  }
  std::shared_ptr<VMOverlayPolicy> makeUpdater(VMOverlayCoordinator& coordinator,
                                               GuestWindowController& controller) override {
    return inner_->makeUpdater(coordinator, controller);
  }
  void overlayHiddenByUser() override { ++hides; }
  int hides = 0;

 private:
  std::shared_ptr<VMOverlayTools> inner_;
};

class ToolsInstallOverlayTest : public windowtest::WindowTest {
 protected:
  // The window is made with the tools' part whose user's hides are counted instead of reaching
  // the keyboard installer.
  ToolsInstallOverlayTest() {
    installToolsWindowFactories(windowHooks, std::make_shared<ToolsSlot>());
    counting_ = std::make_shared<HideCountingTools>(windowHooks.overlay.tools);
    windowHooks.overlay.tools = counting_;
  }
  ~ToolsInstallOverlayTest() override { windowHooks.overlay = {}; }
  const int& countHides() { return counting_->hides; }
  void SetUp() override {
    testing::internal::CaptureStderr();
    open({{"HV_GUEST_OS", "linux"}});
    testing::internal::GetCapturedStderr();
    coordinator = VMOverlayCoordinator::attached(parts.controller.get());
    ASSERT_TRUE(coordinator);
    overlay = std::dynamic_pointer_cast<ToolsInstallOverlayView>(coordinator->toolsOverlay);
    ASSERT_TRUE(overlay);
  }
  void show(bool on) {
    testing::internal::CaptureStderr();
    coordinator->setToolsOverlayShown(on);
    testing::internal::GetCapturedStderr();
  }
  std::shared_ptr<VMOverlayCoordinator> coordinator;
  std::shared_ptr<ToolsInstallOverlayView> overlay;

 private:
  std::shared_ptr<HideCountingTools> counting_;
};

TEST_F(ToolsInstallOverlayTest, ItsTextIsLightOnItsDarkPanelInEitherAppearance) {
  for (bool dark : {false, true}) {
    ui::setEffectiveAppearanceDark(dark);
    auto o = ToolsInstallOverlayView::make();
    EXPECT_EQ(o->layer()->backgroundColor, (ui::NSColor{0.04, 0.045, 0.055, 1}));
    EXPECT_EQ(o->title->textColor(), (ui::NSColor{1, 1, 1, 0.85})) << dark;
    EXPECT_EQ(o->detail->textColor(), (ui::NSColor{1, 1, 1, 0.55})) << dark;
  }
  ui::setAppearance(std::nullopt);
}

TEST_F(ToolsInstallOverlayTest, TheColumnLeavesMoreRoomAboveTheButton) {
  show(true);
  driver.settle();
  // The gaps between neighbours in the column, top to bottom, whichever way the stack is flipped.
  const std::vector<std::shared_ptr<ui::NSView>> column{overlay->icon, overlay->title, overlay->spinner,
                                                        overlay->detail, overlay->hideButton};
  const std::vector<double> gaps{18, 18, 18, 26};
  const bool flipped = overlay->stack->isFlipped();
  for (size_t i = 0; i + 1 < column.size(); ++i) {
    const CGRect upper = column[i]->frame(), lower = column[i + 1]->frame();
    const double gap = flipped ? lower.minY() - upper.maxY() : upper.minY() - lower.maxY();
    EXPECT_DOUBLE_EQ(gap, gaps[i]) << "after view " << i;
  }
  // The whole column, icon to button, stands in the middle of the cover.
  auto inWindow = [](const ui::NSView& v) { return v.convertRectToView(v.bounds(), nullptr); };
  const CGRect cover = inWindow(*overlay), icon = inWindow(*overlay->icon), button = inWindow(*overlay->hideButton);
  const double top = std::max(icon.maxY(), button.maxY()), bottom = std::min(icon.minY(), button.minY());
  EXPECT_NEAR((top + bottom) / 2, cover.midY(), 1);
  EXPECT_NEAR(icon.midX(), cover.midX(), 1);
}

TEST_F(ToolsInstallOverlayTest, WhileShownNothingReachesTheGuest) {
  EXPECT_FALSE(overlay->isShown());
  EXPECT_TRUE(overlay->isHidden());
  show(true);
  driver.settle();
  EXPECT_TRUE(overlay->isShown());
  EXPECT_EQ(overlay->alphaValue(), 1);
  EXPECT_TRUE(overlay->spinner->isAnimating());
  EXPECT_EQ(overlay->spinner->style(), ui::NSProgressIndicator::Style::spinning);
  EXPECT_EQ(overlay->spinner->controlSize(), ui::NSControlSize::regular);
  EXPECT_EQ(overlay->spinner->frame().size.width, 32);
  EXPECT_EQ(overlay->spinner->frame().size.height, 32);
  EXPECT_EQ(parts.window->firstResponder(), overlay);
  log->clear();
  driver.click(*parts.view, {300, 300});
  driver.keyDown(0, 0, "a");
  driver.keyUp(0, 0, "a");
  driver.scroll(*parts.view, {300, 300}, 0, 3);
  // Plain moves reach the guest view's tracking area under any cover; the keyboard installer's
  // input shield swallows those (ToolsKeyboardDriverTest).
  EXPECT_TRUE(log->lines.empty()) << log->lines.front();
  EXPECT_FALSE(parts.view->captured());

  const int& hides = countHides();
  overlay->hideButton->performClick();
  EXPECT_EQ(hides, 1);
  EXPECT_TRUE(overlay->isShown()) << "the overlay does not hide itself";

  show(false);
  loop.advance(0.3);
  driver.settle();
  EXPECT_TRUE(overlay->isHidden());
  EXPECT_FALSE(overlay->spinner->isAnimating());
  driver.click(*parts.view, {300, 300});
  EXPECT_FALSE(log->lines.empty()) << "clicks reach the guest again";
}

TEST_F(ToolsInstallOverlayTest, AShowDuringTheFadeOutKeepsItUp) {
  overlay->setShown(true, true);
  overlay->setShown(true, true);
  overlay->setShown(false, true);
  loop.advance(0.1);
  overlay->setShown(true, true);
  loop.advance(0.5);
  driver.settle();
  EXPECT_TRUE(overlay->isShown());
  EXPECT_FALSE(overlay->isHidden());
  EXPECT_TRUE(overlay->spinner->isAnimating());
  EXPECT_EQ(overlay->alphaValue(), 1);
}

TEST_F(ToolsInstallOverlayTest, TheApplicationIconLeadsTheCoverAtTheWindowsScale) {
  ASSERT_FALSE(overlay->stack->arrangedSubviews().empty());
  EXPECT_EQ(overlay->stack->arrangedSubviews().front(), overlay->icon);
  EXPECT_EQ(overlay->icon->frame().size, (CGSize{88, 88}));
  ASSERT_TRUE(overlay->icon->image());
  ASSERT_TRUE(overlay->window());
  const double scale = overlay->window()->backingScaleFactor();
  EXPECT_EQ(overlay->icon->image()->pixelsWide(), int(88 * scale)) << "drawn for the window it lies in";
  EXPECT_EQ(overlay->accessibilityRole(), ui::NSAccessibilityRole::group);
  EXPECT_EQ(overlay->accessibilityLabel(), "Tavrin Araçları kuruluyor. Bu birkaç dakika sürebilir.");
  EXPECT_TRUE(overlay->detail->wraps());
  // Light texts on the dark cover, whatever the system's appearance.
  for (const auto& label : {overlay->title, overlay->detail}) {
    EXPECT_GT(label->textColor().red, 0.9) << label->stringValue();
    EXPECT_GT(label->textColor().alpha, 0.5);
  }
  EXPECT_LT(overlay->detail->textColor().alpha, overlay->title->textColor().alpha) << "the detail is secondary";

  // Its window moves to a screen of three pixels per point.
  const CGRect frame = overlay->window()->frame();
  ui::NSScreen::setScreensForTesting({windowtest::testScreen(frame.maxX() + 100, frame.maxY() + 100, 3)});
  notify::NotificationCenter::defaultCenter().post(ui::NSWindowDidChangeBackingPropertiesNotification,
                                                   overlay->window().get());
  EXPECT_EQ(overlay->icon->image()->pixelsWide(), 264) << "drawn afresh for the new scale";

  auto loose = ToolsInstallOverlayView::make();
  ASSERT_TRUE(loose->icon->image());
  EXPECT_EQ(loose->icon->image()->pixelsWide(), 176) << "twice the points before it has a window";
}

TEST_F(ToolsInstallOverlayTest, TheControlPipesClickHidePressesGizle) {
  DisplaySettings settings;
  auto control = std::make_unique<GuestWindowControl>(false, settings, *guestCursor);
  ASSERT_TRUE(control);
  const int& hides = countHides();
  EXPECT_EQ(control->clickToolsOverlayHide(), std::nullopt);  // not shown: no button to press
  show(true);
  driver.settle();
  auto line = control->clickToolsOverlayHide();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->rfind("[control] toolsui clickhide: tık gönderildi (", 0), 0u) << *line;
  EXPECT_EQ(hides, 1);
}

}  // namespace
}  // namespace pivla
