/*
 * Drives the intro panel with keys and clicks and checks what it shows, announces and reports on
 * closing. Tests that need it on screen use open(), which records closes and presents the panel
 * over the fixture's desktop; settle() then lets an input take effect and advance() lets a fade
 * run out. Other tests make a panel without presenting it and read its parts directly. The desktop
 * object is shared with the panel, so a test can change it while the panel is open.
 */
#include "pivla/seamless/start/CoherenceIntroPanel.h"

#include "pivla/seamless/start/tests/StartTestSupport.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/Appearance.h"

namespace pivla::seamless {
namespace {

using davoz::CoherenceIntro::Close;
using starttest::StartTest;

// Mac key codes.
constexpr uint16_t kReturn = 36, kEscape = 53, kW = 13, kLeft = 123, kRight = 124;

// The desktop as a test sets it: less motion as set, the light appearance or the application's.
class FakeIntroDesktop : public CoherenceIntroPanel::Desktop {
 public:
  bool reduceMotion() const override { return lessMotion; }
  graphics::Appearance appearance() const override {
    // With followsApplication off the answer is aqua whatever the application shows. With it on,
    // the application's state is read at each call, so a later switch to dark needs no new
    // desktop.
    return followsApplication && ui::effectiveAppearanceIsDark() ? graphics::Appearance::darkAqua
                                                                 : graphics::Appearance::aqua;
  }
  bool lessMotion = false;
  bool followsApplication = false;
};

class IntroPanelTest : public StartTest {
 public:
  // The handler is set before present(), so a close from then on is recorded in closes. The caller
  // gets the panel still open and has to end it.
  std::shared_ptr<CoherenceIntroPanel> open(bool windowMode = true, bool dontShow = false, int64_t start = 0) {
    auto p = CoherenceIntroPanel::make(windowMode, dontShow, start, desktop);
    p->onClose = [this](Close reason, bool dontShowAgain) { closes.emplace_back(reason, dontShowAgain); };
    p->present(ui::NSScreen::mainScreen());
    settle();
    return p;
  }
  void key(uint16_t code, ui::NSEventModifierFlags flags = 0, const std::string& text = {}) {
    driver.pressKey(code, flags, text);
    settle();
  }
  std::vector<std::pair<Close, bool>> closes;
  std::shared_ptr<FakeIntroDesktop> desktop = std::make_shared<FakeIntroDesktop>();
  // Refers to the field inside the desktop that open() hands to the panel. It must stay below
  // desktop, because members are initialised in the order of declaration and this one dereferences
  // that pointer.
  bool& reduceMotion = desktop->lessMotion;
};

// 720 and 462.5 are the middle of the visible frame (25 + 875 / 2), 300 and 278 are half of the
// panel's size, and 52.5 is 0.06 · 875.
TEST_F(IntroPanelTest, OpensCentredOnTheVisibleFrameRaisedBySixPercent) {
  auto p = open();
  // Visible frame (0, 25, 1440, 875): x = 720 − 300, y = round(462.5 − 278 + 52.5).
  EXPECT_EQ(p->frame().origin, (CGPoint{420.0, 237.0}));
  EXPECT_EQ(p->frame().size, (CGSize{600.0, 556.0}));
  EXPECT_TRUE(p->isKeyWindow());
  EXPECT_FALSE(p->canBecomeMainWindow());
  EXPECT_EQ(p->alphaValue(), 1.0);
  EXPECT_EQ(p->title(), "Kesintisiz Mod Tanıtımı");
  EXPECT_EQ(p->level(), ui::NSWindowLevels::floating);
  EXPECT_EQ(p->collectionBehavior(), ui::NSWindowCollection::moveToActiveSpace | ui::NSWindowCollection::fullScreenAuxiliary);
  EXPECT_TRUE(p->hidesOnDeactivate);
  // A see-through title bar without its title, only the close button left; it moves by its
  // background.
  EXPECT_EQ(p->titleVisibility(), ui::NSWindowTitleVisibility::hidden);
  EXPECT_TRUE(p->titlebarAppearsTransparent());
  EXPECT_FALSE(p->isStandardWindowButtonHidden(ui::NSWindowButton::closeButton));
  EXPECT_TRUE(p->isStandardWindowButtonHidden(ui::NSWindowButton::miniaturizeButton));
  EXPECT_TRUE(p->isStandardWindowButtonHidden(ui::NSWindowButton::zoomButton));
  EXPECT_TRUE(p->hasHostFrame());
  EXPECT_TRUE(p->isMovableByWindowBackground);
  p->finish(false);
}

struct StartCase {
  int64_t start;
  int64_t index;
  std::string primary;
  bool backHidden;
};
// gtest prints a failing parameter through this; without it the struct would appear as raw bytes.
void PrintTo(const StartCase& c, std::ostream* out) { *out << "start=" << c.start; }

class IntroPanelStartTest : public IntroPanelTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(IntroPanelStartTest, StartIndexIsClampedAndTheButtonsFollowThePage) {
  auto p = CoherenceIntroPanel::make(false, false, GetParam().start);
  EXPECT_EQ(p->pager.index(), GetParam().index);
  EXPECT_EQ(p->nextButton()->title(), GetParam().primary);
  EXPECT_EQ(p->backButton()->isHidden(), GetParam().backHidden);
  EXPECT_EQ(p->dots()->current, GetParam().index);
  EXPECT_EQ(p->dots()->accessibilityLabel(), "Sayfa " + std::to_string(GetParam().index + 1) + " / 4");
  EXPECT_TRUE(p->announcements.empty());  // the first page comes without an announcement
}

// The pages run from 0 to 3, so -4 becomes 0 and 7 becomes 3. The spoken number is one higher than
// the index: start 7 gives "Sayfa 4 / 4".
INSTANTIATE_TEST_SUITE_P(Indices, IntroPanelStartTest,
                         ::testing::Values(StartCase{0, 0, "Devam", true}, StartCase{-4, 0, "Devam", true},
                                           StartCase{2, 2, "Devam", false}, StartCase{3, 3, "Bitti", false},
                                           StartCase{7, 3, "Bitti", false}));

TEST_F(IntroPanelTest, PagesWithButtonsAndArrowsAndAnnouncesEachMove) {
  auto p = open();
  key(kLeft);  // nothing before the first page
  EXPECT_EQ(p->pager.index(), 0);
  driver.click(*p->nextButton(), CGPoint{10.0, 10.0});
  settle();
  EXPECT_EQ(p->pager.index(), 1);
  EXPECT_EQ(p->pageTexts()[0], "Başlat menüsü, tepsi ve bildirimler");
  EXPECT_EQ(p->pageTexts()[2],
            "1. Windows Uygulamaları menüsü: Menü çubuğunda; Başlat menünüzdeki uygulamaları listeler.");
  EXPECT_EQ(p->art()->accessibilityLabel(),
            "Resim: Mac menü çubuğunda Windows Uygulamaları menüsü ve tepsi simgesi, sağ üstte bir bildirim, Dock'ta "
            "Windows uygulama simgesi ve menüsü.");
  EXPECT_EQ(p->art()->accessibilityRole(), ui::NSAccessibilityRole::image);
  EXPECT_EQ(p->dots()->accessibilityLabel(), "Sayfa 2 / 4");
  EXPECT_EQ(p->dots()->accessibilityRole(), ui::NSAccessibilityRole::staticText);
  // Each row is one element a screen reader reads whole; the title is static text.
  auto pageViews = p->pageHost()->subviews();
  // The page just left may still be fading out in the host. The new one comes after it in the
  // list, so back() is the page to read.
  ASSERT_FALSE(pageViews.empty());
  std::vector<std::string> rows;
  for (auto& v : pageViews.back()->subviews())
    if (v->accessibilityRole() == ui::NSAccessibilityRole::staticText) rows.push_back(v->accessibilityLabel());
  // One title and four rows. pageTexts() also holds the body, between the title and the first row,
  // so row 1 is rows[1] here but pageTexts()[2] there.
  ASSERT_EQ(rows.size(), 1u + 4);
  EXPECT_EQ(rows[1], p->pageTexts()[2]);
  EXPECT_EQ(rows[4], "4. Dock menüsü: Dock simgesine sağ tıklayın: açık pencereler ve uygulamalar.");
  ASSERT_EQ(p->announcements.size(), 1u);
  EXPECT_EQ(p->announcements[0], std::make_pair(std::string("Başlat menüsü, tepsi ve bildirimler. Sayfa 2 / 4"), 90));
  // Handed to the host's accessibility, at high priority.
  auto posted = ui::NSAccessibility::posted();
  ASSERT_FALSE(posted.empty());
  EXPECT_EQ(posted.back().notification, ui::NSAccessibility::Notification::announcementRequested);
  EXPECT_EQ(posted.back().userInfo.announcement, "Başlat menüsü, tepsi ve bildirimler. Sayfa 2 / 4");
  EXPECT_EQ(posted.back().userInfo.priority, ui::NSAccessibility::PriorityLevel::high);
  // What a screen reader gets for the picture.
  auto art = ui::accessibleText(*p->art());
  ASSERT_TRUE(art);
  EXPECT_EQ(art->name, p->art()->accessibilityLabel());
  key(kRight);
  key(kRight);
  EXPECT_EQ(p->pager.index(), 3);
  EXPECT_EQ(p->nextButton()->title(), "Bitti");
  key(kRight);  // the last page does not close on the arrow
  EXPECT_TRUE(closes.empty());
  EXPECT_EQ(p->pager.index(), 3);
  key(kLeft);
  EXPECT_EQ(p->pager.index(), 2);
  driver.click(*p->backButton(), CGPoint{10.0, 10.0});
  settle();
  EXPECT_EQ(p->pager.index(), 1);
  // Five real moves: the click to 1, right to 2, right to 3, left to 2 and the back button to 1.
  // The arrows pressed at either end add nothing.
  EXPECT_EQ(p->announcements.size(), 5u);
  p->finish(false);
}

TEST_F(IntroPanelTest, CrossFadeRemovesTheOldPageAfterItsDurationUnlessMotionIsReduced) {
  auto p = open();
  driver.click(*p->nextButton(), CGPoint{10.0, 10.0});
  settle();
  EXPECT_EQ(p->pageHost()->subviews().size(), 2u);  // fading
  advance(0.2);
  EXPECT_EQ(p->pageHost()->subviews().size(), 1u);
  // Changed while the panel is open: the panel has to ask the desktop at the move, not keep the
  // answer from make().
  reduceMotion = true;
  driver.click(*p->nextButton(), CGPoint{10.0, 10.0});
  settle();
  EXPECT_EQ(p->pageHost()->subviews().size(), 1u);  // switched at once
  EXPECT_EQ(p->announcements.size(), 2u);           // still announced
  p->finish(false);
  settle();
  // No advance() comes before this, so a closing fade would still leave the panel visible. The
  // close cases below wait 0.2 s because motion is allowed there.
  EXPECT_FALSE(p->isVisible());  // no fade either
}

TEST_F(IntroPanelTest, DotClicksSelectTheColumnTheyFallIn) {
  auto p = open();
  auto dots = p->dots();
  // The columns are 16 wide and start at 0, 16, 32 and 48. The last one is just its dot, without a
  // gap: 48 + 7 = 55.
  EXPECT_EQ(dots->intrinsicContentSize(), (CGSize{55.0, 16.0}));
  driver.click(*dots, CGPoint{20.0, 8.0});  // the gap after the second dot belongs to it
  settle();
  EXPECT_EQ(p->pager.index(), 1);
  // The index would be 1 whether the click was ignored or paged to the same page again. An
  // unchanged number of announcements shows that it was ignored.
  size_t said = p->announcements.size();
  driver.click(*dots, CGPoint{17.0, 8.0});  // the current page: nothing
  settle();
  EXPECT_EQ(p->announcements.size(), said);
  driver.click(*dots, CGPoint{50.0, 8.0});
  settle();
  EXPECT_EQ(p->pager.index(), 3);
  // The current dot is drawn in the accent colour, the others in the tertiary label colour.
  auto pic = dots->picture();
  ASSERT_TRUE(pic);
  auto px = [&](int x, int y) { return pic->bytes()[size_t(y) * pic->bytesPerRow() + size_t(x) * 4 + 3]; };
  // Page 3 is current, and the middle of its dot is x = 3 · 16 + 3 = 51. The first dot covers 0 to
  // 7, so x = 3 is inside it and x = 11 is before the second dot at 16.
  EXPECT_EQ(px(3 * 16 + 3, 8), 255);  // opaque accent dot
  EXPECT_LT(px(3, 8), 255);           // translucent grey dot
  EXPECT_GT(px(3, 8), 0);
  EXPECT_EQ(px(11, 8), 0);            // the gap
  p->finish(false);
}

struct CloseCase {
  std::string name;
  std::function<void(IntroPanelTest&, CoherenceIntroPanel&)> close;
  Close reason;
};
void PrintTo(const CloseCase& c, std::ostream* out) { *out << c.name; }

class IntroPanelCloseTest : public IntroPanelTest, public ::testing::WithParamInterface<CloseCase> {};

// Starts on page 2, which has the window mode button and is one arrow away from the last page. The
// box is off at make() and clicked afterwards, so the true in the report must come from its state
// at closing.
TEST_P(IntroPanelCloseTest, ReportsOnceWithTheCheckBoxAtThatMoment) {
  auto p = open(true, false, 2);
  driver.click(*p->dontShowBox(), CGPoint{5.0, 9.0});
  settle();
  ASSERT_EQ(p->dontShowBox()->state(), ui::NSControlStateValue::on);
  GetParam().close(*this, *p);
  settle();
  // The false does not stand for the check box: the "outside" case closes by this same call and
  // still reports true.
  p->finish(false);  // a second close reports nothing
  ASSERT_EQ(closes.size(), 1u) << GetParam().name;
  EXPECT_EQ(closes[0], std::make_pair(GetParam().reason, true)) << GetParam().name;
  advance(0.2);
  EXPECT_FALSE(p->isVisible()) << GetParam().name;
}

// gtest makes the names part of the test names, so they must be unique and hold nothing but
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Ways, IntroPanelCloseTest,
    ::testing::Values(
        CloseCase{"escape", [](IntroPanelTest& t, CoherenceIntroPanel&) { t.key(kEscape); }, Close::done},
        CloseCase{"commandW", [](IntroPanelTest& t, CoherenceIntroPanel&) { t.key(kW, ui::NSEventModifierFlag::command, "w"); },
                  Close::done},
        CloseCase{"closeButton", [](IntroPanelTest&, CoherenceIntroPanel& p) { p.performClose(); }, Close::done},
        CloseCase{"bitti",
                  [](IntroPanelTest& t, CoherenceIntroPanel& p) {
                    t.key(kRight);
                    t.key(kReturn);
                    (void)p;
                  },
                  Close::done},
        CloseCase{"outside", [](IntroPanelTest&, CoherenceIntroPanel& p) { p.finish(false); }, Close::done},
        CloseCase{"windowMode",
                  [](IntroPanelTest& t, CoherenceIntroPanel& p) {
                    // A failure here leaves the lambda, not the test, which then stops at the
                    // count of closes because nothing was reported.
                    ASSERT_TRUE(p.windowModeButton());
                    t.driver.click(*p.windowModeButton(), CGPoint{10.0, 10.0});
                  },
                  Close::windowMode}),
    [](const auto& info) { return info.param.name; });

// The rejected events carry the same key code as the accepted one, so the modifiers alone decide:
// Command closes, Command with Shift or Caps Lock does not.
TEST_F(IntroPanelTest, CommandWithFurtherModifiersIsNotTaken) {
  auto p = open();
  key(kW, ui::NSEventModifierFlag::command | ui::NSEventModifierFlag::shift, "W");
  EXPECT_TRUE(closes.empty()) << "Command-Shift-W";
  // Caps Lock cannot be toggled through the offscreen keyboard: the event as it would arrive.
  ui::NSEvent capsW;
  capsW.type = ui::NSEventType::keyDown;
  capsW.keyCode = kW;
  capsW.modifierFlags = ui::NSEventModifierFlag::command | ui::NSEventModifierFlag::capsLock;
  capsW.characters = capsW.charactersIgnoringModifiers = "w";
  EXPECT_FALSE(p->handleKey(capsW));
  EXPECT_TRUE(closes.empty()) << "Command-W with Caps Lock";
  capsW.modifierFlags = ui::NSEventModifierFlag::command;
  EXPECT_TRUE(p->handleKey(capsW));  // the same key without Caps Lock closes
  EXPECT_EQ(closes.size(), 1u);
}

// Without present() there is no input to page with, so the test moves the pager itself and then
// calls showPage() to build the page for that index.
TEST_F(IntroPanelTest, WindowModeButtonOnlyOnItsPageAndOnlyWhenAsked) {
  auto with = CoherenceIntroPanel::make(true, false, 0);
  for (int64_t i = 0; i < 4; ++i) {
    with->pager.go(i);
    with->showPage(false);
    EXPECT_EQ(with->windowModeButton() != nullptr, i == 2) << i;
  }
  auto button = (with->pager.go(2), with->showPage(false), with->windowModeButton());
  EXPECT_EQ(button->title(), "Pencere moduna dön");
  EXPECT_EQ(button->toolTip(), "Kesintisiz Mod'dan çık ve VM'i tek pencerede göster (⌃⌘C)");
  EXPECT_EQ(button->accessibilityHelp(), "Kesintisiz Mod'dan çıkar ve tanıtımı kapatır.");
  EXPECT_TRUE(button->image) << "the macwindow symbol before the title";
  // The button is not counted as a text: 2 + 3 = 5 here, and the same on the panel made without
  // it.
  EXPECT_EQ(with->pageTexts().size(), 5u);  // title, body, three rows
  auto without = CoherenceIntroPanel::make(false, false, 2);
  EXPECT_EQ(without->windowModeButton(), nullptr);
  EXPECT_EQ(without->pageTexts().size(), 5u);
}

// An action sent without a target is looked up from the key window. The controller is in no
// window, so its handler runs only if the panel passes the search on to menuTarget.
TEST_F(IntroPanelTest, MenuCommandsReachTheMenuTargetWhileThePanelIsKey) {
  auto p = open();
  auto controller = std::make_shared<ui::NSObject>();
  int zooms = 0;
  controller->setActionHandler("zoomActive:", [&](ui::NSObject*) { ++zooms; });
  p->menuTarget = controller;
  EXPECT_TRUE(ui::NSApplication::shared().sendAction("zoomActive:", nullptr, nullptr));
  EXPECT_EQ(zooms, 1);
  p->finish(false);
}

TEST_F(IntroPanelTest, BadgesDrawNumbersInAnAccentCircleAndSymbolsOnATintedPlate) {
  auto p = CoherenceIntroPanel::make(false, false, 1);
  ASSERT_EQ(p->badges().size(), 4u);
  auto pic = p->badges()[0]->picture();
  ASSERT_TRUE(pic);
  // The bytes of a pixel are blue, green, red and alpha, which is why index 2 is compared with red
  // and 0 with blue.
  auto at = [](const ui::NSImage& i, int x, int y) {
    const uint8_t* q = &i.bytes()[size_t(y) * i.bytesPerRow() + size_t(x) * 4];
    return std::array<uint8_t, 4>{q[0], q[1], q[2], q[3]};
  };
  auto accent = graphics::resolve(graphics::SystemColor::controlAccent, graphics::Appearance::aqua);
  auto edge = at(*pic, 5, 15);  // inside the circle, left of the number
  EXPECT_NEAR(edge[2], accent.red * 255, 2);
  EXPECT_NEAR(edge[0], accent.blue * 255, 2);
  EXPECT_EQ(at(*pic, 1, 1)[3], 0);  // outside the circle
  bool white = false;
  for (int x = 10; x < 20; ++x)
    for (int y = 8; y < 22; ++y)
      if (auto c = at(*pic, x, y); c[0] > 240 && c[1] > 240 && c[2] > 240) white = true;
  EXPECT_TRUE(white) << "the number is drawn in white";
  p->pager.go(0);
  p->showPage(false);
  // "rectangle.on.rectangle": the symbol in the accent colour on the tinted plate.
  auto plate = p->badges()[0]->picture();
  // A tint of 14 % gives an alpha of 35.7, so values from 34 to 37 pass.
  EXPECT_NEAR(at(*plate, 3, 15)[3], 0.14 * 255, 2);  // the plate beside the symbol
  EXPECT_EQ(at(*plate, 0, 0)[3], 0);
  // Counts accent pixels with an alpha over 200, which leaves out the bare plate at about 36.
  // Dividing by the alpha gives back the plain colour: a stored 102 at alpha 204 is 102 · 255 /
  // 204 = 127.5.
  auto strokes = [&](const ui::NSImage& i) {
    int n = 0;
    for (int x = 6; x < 24; ++x)
      for (int y = 6; y < 24; ++y)
        // Premultiplied: the colour over the alpha.
        if (auto c = at(i, x, y); c[3] > 200 && std::abs(c[2] * 255.0 / c[3] - accent.red * 255) < 12 &&
                                  std::abs(c[0] * 255.0 / c[3] - accent.blue * 255) < 12)
          ++n;
    return n;
  };
  EXPECT_GT(strokes(*plate), 20) << "the symbol is drawn in the accent colour";
  EXPECT_GT(strokes(*p->badges()[1]->picture()), 20) << "menubar.dock.rectangle";
  // A symbol the system lacks draws nothing.
  auto bitmap = graphics::CGBitmapContext::create(30, 30, graphics::PixelLayout::premultipliedBGRA);
  CoherenceIntroArt::drawSymbol(*bitmap, "no.such.symbol", accent, CGRect(0, 0, 30, 30), 14, ui::NSFontWeight::semibold);
  auto none = bitmap->makeImage();
  // Starting at 3 and stepping by 4 reads just the alpha bytes. Nothing else was drawn into this
  // bitmap, so one nonzero alpha would mean a mark for the unknown name.
  for (size_t i = 3; i < none->pixels().size(); i += 4) ASSERT_EQ(none->pixels()[i], 0);
}

// Titles and bold lines in the label colour, the body and the detail lines in the secondary
// one, each in the panel's appearance, and again in the other one after a change.
TEST_F(IntroPanelTest, PageTextsUseTheLabelAndSecondaryLabelColoursOfTheAppearance) {
  ui::setEffectiveAppearanceDark(false);
  auto followed = std::make_shared<FakeIntroDesktop>();
  followed->followsApplication = true;
  auto p = CoherenceIntroPanel::make(false, false, 1, followed);  // the integration page: four rows
  auto check = [&](ui::NSAppearanceName appearance) {
    const auto& labels = p->pageLabels();
    // Title and body, then a bold and a detail line for each of the four rows, 10 in all. Counting
    // rows from 0, row n has its bold line at 2 + 2n and its detail line at 3 + 2n.
    ASSERT_EQ(labels.size(), 2u + 2 * 4);
    using S = graphics::SystemColor;
    EXPECT_EQ(labels[0].first->stringValue(), "Başlat menüsü, tepsi ve bildirimler");
    EXPECT_EQ(labels[0].second, S::label);
    EXPECT_EQ(labels[1].second, S::secondaryLabel);
    EXPECT_EQ(labels[2].first->stringValue(), "Windows Uygulamaları menüsü");
    EXPECT_EQ(labels[2].second, S::label);
    EXPECT_EQ(labels[3].second, S::secondaryLabel);
    for (auto& [label, colour] : labels)
      EXPECT_EQ(label->textColor(), ui::systemColor(colour, appearance)) << label->stringValue();
  };
  check(ui::NSAppearanceName::aqua);
  EXPECT_NE(ui::systemColor(graphics::SystemColor::label, ui::NSAppearanceName::aqua),
            ui::systemColor(graphics::SystemColor::secondaryLabel, ui::NSAppearanceName::aqua));
  ui::setEffectiveAppearanceDark(true);
  settle();
  check(ui::NSAppearanceName::darkAqua);
  // The dark setting belongs to the application and not to the panel, so it is dropped here to
  // keep it from reaching later tests.
  ui::setAppearance(std::nullopt);
  p->finish(false);
}

TEST_F(IntroPanelTest, FollowsTheApplicationsAppearanceWhileOpen) {
  ui::setEffectiveAppearanceDark(false);
  auto followed = std::make_shared<FakeIntroDesktop>();
  followed->followsApplication = true;
  auto p = CoherenceIntroPanel::make(false, false, 1, followed);
  p->present(ui::NSScreen::mainScreen());
  settle();
  ASSERT_EQ(p->art()->appearance(), graphics::Appearance::aqua);
  const auto lightArt = p->art()->picture()->bytes();
  const auto lightDots = p->dots()->picture()->bytes();
  const auto page = p->pager.index();
  ui::setEffectiveAppearanceDark(true);
  settle();
  EXPECT_EQ(p->appearance(), graphics::Appearance::darkAqua);
  EXPECT_EQ(p->art()->appearance(), graphics::Appearance::darkAqua);
  EXPECT_NE(p->art()->picture()->bytes(), lightArt) << "the picture is drawn again in the dark shades";
  EXPECT_NE(p->dots()->picture()->bytes(), lightDots);
  EXPECT_EQ(p->pager.index(), page) << "the page stays";
  ui::setEffectiveAppearanceDark(false);
  settle();
  // Equal bytes after going dark and back show that the picture depends on the appearance and not
  // on how often it was redrawn.
  EXPECT_EQ(p->art()->picture()->bytes(), lightArt);
  // A panel with a fixed appearance keeps it.
  auto fixed = CoherenceIntroPanel::make(false, false, 1);
  // The fixed panel was made without a desktop while the application was light, and this switch
  // must not reach it.
  ui::setEffectiveAppearanceDark(true);
  settle();
  EXPECT_EQ(fixed->art()->appearance(), graphics::Appearance::aqua);
  ui::setAppearance(std::nullopt);
  p->finish(false);
  fixed->finish(false);
}

}  // namespace
}  // namespace pivla::seamless
