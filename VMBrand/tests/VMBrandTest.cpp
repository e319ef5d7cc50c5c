#include <gtest/gtest.h>

#include "VMBrand/AppIcon.h"
#include "VMBrand/BootSplashView.h"
#include "platform/runloop/TestLoop.h"
#include "platform/testkit/UIDriver.h"
#include "platform/ui/Appearance.h"
#include "platform/ui/Application.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Window.h"

namespace {

using namespace vmbrand;

[[maybe_unused]] const bool kOffscreen = [] {
  testkit::UIDriver::useOffscreenPlatform();
  return true;
}();

// {b, g, r, a} of the icon at design coordinates (y up) for a bitmap of `px` pixels.
std::array<uint8_t, 4> at(const graphics::CGImage& image, double x, double y) {
  double s = image.width() / 1024.0;
  return image.pixel(int(x * s), int(image.height() - 1 - y * s));
}

TEST(AppIconTest, DrawsTheTileAndBothWindowsWhereTheyBelong) {
  for (int px : {64, 256, 1024}) {
    auto image = AppIcon::render(px);
    ASSERT_TRUE(image) << px;
    // Outside the tile: empty (the corner lies beyond even the shadow).
    EXPECT_EQ(at(*image, 4, 1020)[3], 0) << px;
    // Front window: opaque white; its title bar: the light blue band.
    auto front = at(*image, 600, 300);
    EXPECT_GT(front[0], 240);
    EXPECT_GT(front[2], 240);
    auto bar = at(*image, 600, 590);
    EXPECT_NEAR(bar[2], 0xD2, 6) << px;
    EXPECT_NEAR(bar[0], 0xF7, 6) << px;
    // Tile above the windows: blue, far more blue than red.
    auto tile = at(*image, 512, 860);
    EXPECT_EQ(tile[3], 255);
    EXPECT_GT(tile[0], tile[2] + 100) << px;
    // The back window is half-transparent white over the blue: lighter than the tile, still blue.
    auto back = at(*image, 260, 700);
    EXPECT_GT(back[2], tile[2] + 40);
    EXPECT_GT(back[0], back[2]);
  }
}

TEST(AppIconTest, TopOfTheTileIsLighterThanItsBottom) {
  auto image = AppIcon::render(512);
  ASSERT_TRUE(image);
  auto top = at(*image, 512, 880), bottom = at(*image, 512, 140);
  EXPECT_GT(int(top[1]), int(bottom[1]) + 30);
}

TEST(AppIconTest, SuperellipsePassesThroughItsFourExtremes) {
  auto path = AppIcon::superellipsePath(360, CGPoint{512, 512}, 412, 0.4);
  auto box = path.boundingBox();
  EXPECT_NEAR(box.minX(), 100, 1e-6);
  EXPECT_NEAR(box.maxX(), 924, 1e-6);
  EXPECT_NEAR(box.minY(), 100, 1e-6);
  EXPECT_NEAR(box.maxY(), 924, 1e-6);
  EXPECT_EQ(path.elements().size(), 361u);  // 360 points and the close
}

TEST(AppIconTest, MakeGivesPointSizeAndScaledPixels) {
  auto image = AppIcon::make(32, 2);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->pixelsWide(), 64);
  EXPECT_EQ(image->size().width, 32);
}

TEST(AppIconTest, StatusTemplateIsAnOpaqueShapeOnTransparency) {
  auto image = AppIcon::statusTemplate(2);
  ASSERT_TRUE(image);
  EXPECT_TRUE(image->isTemplate);
  EXPECT_EQ(image->pixelsWide(), 36);
  EXPECT_EQ(image->size().width, 18);
  auto alpha = [&](double x, double yDown) {
    int px = int(x * 2), row = int(yDown * 2);
    return image->bytes()[size_t(row) * image->bytesPerRow() + size_t(px) * 4 + 3];
  };
  EXPECT_GT(alpha(11, 11), 200);   // inside the front window
  EXPECT_GT(alpha(2.5, 6), 200);   // the back window's left arm
  EXPECT_EQ(alpha(0.5, 17), 0);    // the corner below both
}

class BootSplashTest : public ::testing::Test {
 protected:
  runloop::TestLoop loop;
};

TEST_F(BootSplashTest, StartsWithNameStatusAndSpinningIndicator) {
  auto splash = BootSplashView::make("Windows 11", "Windows başlatılıyor…");
  EXPECT_EQ(splash->frame(), CGRect(0, 0, 1280, 800));
  EXPECT_EQ(splash->nameLabel()->stringValue(), "Windows 11");
  EXPECT_EQ(splash->statusLabel()->stringValue(), "Windows başlatılıyor…");
  EXPECT_TRUE(splash->spinner()->isAnimating());
  EXPECT_EQ(splash->spinner()->style(), ui::NSProgressIndicator::Style::spinning);
  EXPECT_EQ(splash->spinner()->controlSize(), ui::NSControlSize::small);
  EXPECT_FALSE(splash->isDismissed());
  // The column is centred: the icon's middle lies on the view's vertical centre line.
  EXPECT_NEAR(splash->icon()->frame().midX(), 640, 0.5);
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<ui::NSImage>>(splash->layer()->contents()));
  EXPECT_EQ(splash->accessibilityRole(), ui::NSAccessibilityRole::group);
  EXPECT_EQ(splash->accessibilityLabel(), "Windows 11: Windows başlatılıyor…");
}

TEST_F(BootSplashTest, TheColumnKeepsItsSizeAndSitsAboveTheCentre) {
  for (CGSize size : {CGSize{1280, 800}, CGSize{3840, 2160}, CGSize{400, 300}}) {
    auto splash = BootSplashView::make("Windows 11", "Başlatılıyor…");
    splash->setFrame(CGRect(0, 0, size.width, size.height));
    EXPECT_EQ(splash->icon()->frame().size, (CGSize{96, 96})) << size.width;
    // Icon top to spinner bottom, centred 16 points above the middle (y grows upwards).
    double top = splash->icon()->frame().maxY(), bottom = splash->spinner()->frame().minY();
    EXPECT_NEAR((top + bottom) / 2, size.height / 2 + 16, 0.5) << size.width;
    EXPECT_GE(splash->nameLabel()->frame().minX(), 24);
    EXPECT_LE(splash->nameLabel()->frame().maxX(), size.width - 24);
  }
}

TEST_F(BootSplashTest, TheBackgroundIsTheLightPaletteFromCentreToRim) {
  auto splash = BootSplashView::make("Linux", "Başlatılıyor…");
  ASSERT_TRUE(splash->layer()->backgroundColor);
  EXPECT_EQ(*splash->layer()->backgroundColor, (ui::NSColor{0.86, 0.87, 0.89, 1}));
  auto* image = std::get_if<std::shared_ptr<ui::NSImage>>(&splash->layer()->contents());
  ASSERT_TRUE(image && *image);
  const auto& img = **image;
  // The green byte at a point given in fractions of the picture.
  auto at = [&](double fx, double fy) {
    int x = std::min(img.pixelsWide() - 1, int(fx * img.pixelsWide()));
    int y = std::min(img.pixelsHigh() - 1, int(fy * img.pixelsHigh()));
    return int(img.bytes()[size_t(y) * img.bytesPerRow() + size_t(x) * 4 + 1]);
  };
  // Near the gradient's centre the pale colour; towards the corners the rim's grey, light too.
  EXPECT_NEAR(at(0.5, 0.5), 0.98 * 255, 8);
  int darkest = std::min({at(0, 0), at(0.99, 0), at(0, 0.99), at(0.99, 0.99)});
  EXPECT_LT(darkest, at(0.5, 0.5) - 4);
  EXPECT_GT(darkest, int(0.84 * 255)) << "a light rim, not a dark one";
}

TEST_F(BootSplashTest, TheDarkAppearanceGivesTheDarkPaletteAtOnceWhileShown) {
  ui::setAppearance(ui::NSAppearanceName::aqua);
  auto splash = BootSplashView::make("Windows 11", "Başlatılıyor…");
  auto centreGreen = [&] {
    auto* image = std::get_if<std::shared_ptr<ui::NSImage>>(&splash->layer()->contents());
    if (!image || !*image) return -1;
    const auto& img = **image;
    return int(img.bytes()[size_t(img.pixelsHigh() / 2) * img.bytesPerRow() + size_t(img.pixelsWide() / 2) * 4 + 1]);
  };
  EXPECT_NEAR(centreGreen(), 0.98 * 255, 8);
  ui::setAppearance(ui::NSAppearanceName::darkAqua);
  loop.runUntilIdle();
  EXPECT_EQ(splash->layer()->backgroundColor, (ui::NSColor{0.05, 0.055, 0.065, 1}));
  EXPECT_NEAR(centreGreen(), 0.14 * 255, 8) << "the slate centre";
  EXPECT_EQ(splash->alphaValue(), 1) << "no fade";
  ui::setAppearance(ui::NSAppearanceName::aqua);
  loop.runUntilIdle();
  EXPECT_EQ(splash->layer()->backgroundColor, (ui::NSColor{0.86, 0.87, 0.89, 1}));
  EXPECT_NEAR(centreGreen(), 0.98 * 255, 8);
  ui::setAppearance(std::nullopt);
}

// The icon is drawn for the screen it is seen on: twice its points before the splash has a
// window, the window's scale once it lies in one, and afresh when the window changes screens.
TEST_F(BootSplashTest, TheIconIsDrawnAtTheWindowsBackingScale) {
  auto screen = [](double backing) {
    ui::NSScreen s;
    s.frame = CGRect(0, 0, 1920, 1080);
    s.visibleFrame = CGRect(0, 0, 1920, 1055);
    s.backingScaleFactor = backing;
    s.displayID = 1;
    return s;
  };
  ui::NSScreen::setScreensForTesting({screen(1)});
  auto splash = BootSplashView::make("Windows 11", "Windows başlatılıyor…");
  ASSERT_TRUE(splash->icon()->image());
  EXPECT_EQ(splash->icon()->image()->pixelsWide(), 192);
  auto window = ui::NSWindow::make(CGRect(100, 100, 640, 400), ui::NSWindowStyle::titled);
  window->contentView()->addSubview(splash);
  EXPECT_EQ(splash->icon()->image()->pixelsWide(), 96);
  EXPECT_EQ(splash->icon()->image()->size(), (CGSize{96, 96}));
  ui::NSScreen::setScreensForTesting({screen(3)});
  notify::NotificationCenter::defaultCenter().post(ui::NSWindowDidChangeBackingPropertiesNotification, window.get());
  EXPECT_EQ(splash->icon()->image()->pixelsWide(), 288);
  splash->removeFromSuperview();
  window->close();
  ui::NSScreen::setScreensForTesting({});
}

TEST_F(BootSplashTest, DismissRunsOnceAndLeavesTheDisplay) {
  auto host = ui::NSView::make(CGRect(0, 0, 800, 600));
  auto splash = BootSplashView::make("Linux", "Başlatılıyor…");
  host->addSubview(splash);
  splash->setFrame(host->bounds());
  EXPECT_EQ(host->hitTest(CGPoint{400, 300}), host) << "clicks reach the display beneath";
  int completions = 0;
  splash->dismiss(true, [&] { ++completions; });
  splash->dismiss(true, [&] { ++completions; });
  EXPECT_TRUE(splash->isDismissed());
  // An ease-out fade of 0.3 s: well past a linear one halfway through.
  loop.advance(0.151);
  EXPECT_NEAR(splash->presentationAlpha(), 1 - 0.6846, 0.03);
  loop.advance(1);
  ui::NSApplication::shared().pump();
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(splash->superview(), nullptr);
  EXPECT_EQ(host->hitTest(CGPoint{400, 300}), host);
}

TEST_F(BootSplashTest, ADismissalWithoutFadeIsDoneBeforeItReturns) {
  auto host = ui::NSView::make(CGRect(0, 0, 800, 600));
  auto splash = BootSplashView::make("Linux", "Başlatılıyor…");
  host->addSubview(splash);
  int completions = 0;
  splash->dismiss(false, [&] { ++completions; });
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(splash->superview(), nullptr);
  EXPECT_FALSE(splash->spinner()->isAnimating());
}

}  // namespace

extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
