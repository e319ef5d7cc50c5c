#include "pivla/seamless/start/CoherenceIntroArt.h"

#include <cmath>

#include "pivla/seamless/start/tests/StartTestSupport.h"

namespace pivla::seamless {
namespace {

using davoz::CoherenceIntro::Page;
using graphics::Appearance;
using graphics::SystemColor;
using starttest::StartTest;

struct Px {
  int r, g, b, a;
};

Px at(const ui::NSImage& image, double x, double y) {
  const uint8_t* p = &image.bytes()[size_t(y) * image.bytesPerRow() + size_t(x) * 4];
  return {p[2], p[1], p[0], p[3]};
}

bool near(Px p, graphics::CGColor c, int tolerance = 3) {
  return std::abs(p.r - int(std::lround(c.red * 255))) <= tolerance &&
         std::abs(p.g - int(std::lround(c.green * 255))) <= tolerance &&
         std::abs(p.b - int(std::lround(c.blue * 255))) <= tolerance;
}

std::shared_ptr<ui::NSImage> draw(Page page, Appearance appearance, std::optional<graphics::CGColor> accent = {}) {
  auto art = CoherenceIntroArt::make();
  art->page = page;
  art->accentColor = accent;
  art->setAppearance(appearance);
  art->redraw();
  return art->picture();
}

class IntroArtTest : public StartTest {};

TEST_F(IntroArtTest, BackgroundIsAnAccentTintStrongestAtTheTopOverAHairline) {
  for (Appearance a : {Appearance::aqua, Appearance::darkAqua}) {
    auto pic = draw(Page::windowMode, a);
    ASSERT_TRUE(pic);
    ASSERT_EQ(pic->pixelsWide(), 600);
    ASSERT_EQ(pic->pixelsHigh(), 230);
    Px top = at(*pic, 5, 1), low = at(*pic, 5, 220);
    auto bg = graphics::resolve(SystemColor::windowBackground, a);
    auto accent = graphics::resolve(SystemColor::controlAccent, a);
    // The tint runs from α 0.22 / 0.13 at the top edge to 0.04 / 0.02 at the bottom edge.
    bool dark = a == Appearance::darkAqua;
    auto blend = [&](double y) {
      double a0 = dark ? 0.22 : 0.13, a1 = dark ? 0.04 : 0.02, t = (y + 0.5) / 230, al = a0 + (a1 - a0) * t;
      return graphics::CGColor::rgb(bg.red * (1 - al) + accent.red * al, bg.green * (1 - al) + accent.green * al,
                                    bg.blue * (1 - al) + accent.blue * al);
    };
    EXPECT_TRUE(near(top, blend(1), 3)) << top.r << " " << top.g << " " << top.b;
    EXPECT_TRUE(near(low, blend(220), 3)) << low.r << " " << low.g << " " << low.b;
    EXPECT_GT(top.b - top.r, low.b - low.r);
    // The hairline along the bottom edge differs from the row above it.
    Px line = at(*pic, 5, 229), above = at(*pic, 5, 227);
    EXPECT_NE(line.r, above.r);
  }
}

TEST_F(IntroArtTest, WindowsPageDrawsTheVMWindowAndTheMacScreenWhereTheyBelong) {
  auto light = draw(Page::windows, Appearance::aqua);
  auto dark = draw(Page::windows, Appearance::darkAqua);
  // The VM window A at (50, 59): its frame in grey 0.93 / 0.24 beside the traffic lights.
  EXPECT_TRUE(near(at(*light, 150, 64), graphics::CGColor::white(0.93)));
  EXPECT_TRUE(near(at(*dark, 150, 64), graphics::CGColor::white(0.24)));
  // The first traffic light (red) at (57, 64).
  Px red = at(*light, 59.5, 66);
  EXPECT_GT(red.r, 200);
  EXPECT_LT(red.g, 120);
  // The Windows desktop inside the guest screen: a blue gradient, in both appearances.
  for (auto& pic : {light, dark}) {
    Px desk = at(*pic, 53, 76);
    EXPECT_GT(desk.b, desk.r + 60);
  }
  // The Mac screen S at (278, 39): its bezel in grey 0.16 (light) / 0.06 (dark).
  EXPECT_TRUE(near(at(*light, 280, 120), graphics::CGColor::white(0.16)));
  EXPECT_TRUE(near(at(*dark, 280, 120), graphics::CGColor::white(0.06)));
  // The "Kesintisiz" caption under S is drawn in the accent colour, "Pencere modu" is not.
  auto accent = graphics::resolve(SystemColor::controlAccent, Appearance::aqua);
  auto count = [&](double x0, double x1, auto pred) {
    int n = 0;
    for (double x = x0; x < x1; ++x)
      for (double y = 201; y < 215; ++y)
        if (pred(at(*light, x, y))) ++n;
    return n;
  };
  auto isAccent = [&](Px p) { return near(p, accent, 40) && p.b > p.r + 60; };
  EXPECT_GT(count(370, 436, isAccent), 20);
  EXPECT_EQ(count(95, 175, isAccent), 0);
}

TEST_F(IntroArtTest, WindowModePageTicksTheSeamlessItemInTheAccentColour) {
  auto orange = graphics::CGColor::rgb(1.0, 0.5, 0.0);
  auto pic = draw(Page::windowMode, Appearance::aqua, orange);
  // x0 = 86, cy = 119: the menu V at (314, 55, 200, 128); its fourth row at (319, 152, 190, 22).
  EXPECT_TRUE(near(at(*pic, 440, 154), orange));
  EXPECT_TRUE(near(at(*pic, 440, 172), orange));
  // The unticked rows stay on the menu's grey 0.985.
  EXPECT_TRUE(near(at(*pic, 440, 86), graphics::CGColor::white(0.985)));
  // The key caps: three faces starting at x0 + 64k, y = cy − 27.
  for (int k = 0; k < 3; ++k) {
    Px face = at(*pic, 86 + 64 * k + 4, 98);
    EXPECT_GT(face.r, 230) << k;  // light key face
  }
  // The gap between the keys shows the background.
  Px gap = at(*pic, 86 + 54 + 5, 98);
  EXPECT_LT(gap.r, 250);
}

TEST_F(IntroArtTest, IntegrationMarkersAndStartupFocusRingFollowTheAccentColour) {
  auto green = graphics::CGColor::rgb(0.0, 0.7, 0.2);
  auto pic = draw(Page::integration, Appearance::aqua, green);
  // Marker 1 at (199, 49): an accent disc of diameter 18 around the number.
  EXPECT_TRUE(near(at(*pic, 193, 49), green, 4));
  // Its halo of diameter 22 in the window background colour.
  EXPECT_TRUE(near(at(*pic, 189, 49), graphics::resolve(SystemColor::windowBackground, Appearance::aqua), 6));
  auto startup = draw(Page::startup, Appearance::darkAqua, green);
  // The pop-up's focus ring, P inset by −3 at (x = 264, y = 144): accent at α 0.35 over the content.
  Px ring = at(*startup, 262, 160);
  EXPECT_GT(ring.g, ring.r + 30);
  EXPECT_GT(ring.g, ring.b + 20);
}

// Where a symbol is drawn a row of the picture changes along x; over the flat fills below them
// (the tinted background, the settings window, the tab and the pop-up button) it would not.
bool marked(const ui::NSImage& pic, CGRect r) {
  for (int y = int(r.minY()); y < int(r.maxY()); ++y) {
    Px first = at(pic, r.minX(), y);
    for (int x = int(r.minX()); x < int(r.maxX()); ++x) {
      Px p = at(pic, x, y);
      if (std::abs(p.r - first.r) + std::abs(p.g - first.g) + std::abs(p.b - first.b) > 60) return true;
    }
  }
  return false;
}

TEST_F(IntroArtTest, TheArrowTheTabsAndThePopUpButtonShowTheirSymbols) {
  for (Appearance a : {Appearance::aqua, Appearance::darkAqua}) {
    auto windows = draw(Page::windows, a);
    // Between the VM window (ending at x 220) and the Mac screen (from x 278), cy = 121.
    EXPECT_TRUE(marked(*windows, CGRect(234, 105, 30, 22))) << "arrow.right";
    auto startup = draw(Page::startup, a);
    for (int k = 0; k < 4; ++k)
      EXPECT_TRUE(marked(*startup, CGRect(173 + 78 * k, 62, 20, 18))) << "tab " << k;
    EXPECT_TRUE(marked(*startup, CGRect(271, 148, 18, 16))) << "macwindow.on.rectangle in the pop-up";
    EXPECT_TRUE(marked(*startup, CGRect(396, 149, 12, 14))) << "chevron.up.chevron.down";
  }
}

TEST_F(IntroArtTest, AnAppearanceChangeRedrawsAtOnceWithTheSameLayout) {
  auto art = CoherenceIntroArt::make();
  art->page = Page::windows;
  art->redraw();
  auto before = art->picture();
  art->setAppearance(Appearance::darkAqua);
  auto after = art->picture();
  ASSERT_NE(before, after);
  EXPECT_TRUE(near(at(*after, 150, 64), graphics::CGColor::white(0.24)));
  EXPECT_EQ(std::get<std::shared_ptr<ui::NSImage>>(art->layer()->contents()), after);
  // Setting the same appearance again draws nothing new.
  art->setAppearance(Appearance::darkAqua);
  EXPECT_EQ(art->picture(), after);
}

}  // namespace
}  // namespace pivla::seamless
