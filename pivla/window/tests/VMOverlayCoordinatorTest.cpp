// The overlay coordinator: pause and shutdown overlays, the starting HUD, the banner strip with
// the window's growth, the auto-pause banner, the tools overlay and the policy controllers.
#include <array>
#include <cmath>
#include <string>
#include <tuple>
#include <optional>
#include <vector>

#include "platform/ui/SymbolImage.h"
#include "pivla/window/WindowColors.h"
#include "pivla/window/VMOverlayCoordinator.h"
#include "pivla/window/VMBannerView.h"
#include "vmm/runner/ResumeHealth.h"
#include "pivla/window/tests/FakeOverlayAgent.h"
#include "pivla/window/tests/FakeWindowPause.h"
#include "pivla/window/tests/FakeOverlayTools.h"
#include "pivla/window/tests/WindowTestSupport.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/ui/Appearance.h"
#include "platform/ui/Presentation.h"

namespace pivla::windowtest {
namespace {

class OverlayTest : public WindowTest {
 protected:
  // The hooks are filled here, before a test body calls open(), so the first window already finds
  // the fakes. The pause source goes in as a plain pointer to a member of this fixture, the agent
  // as a shared pointer.
  OverlayTest() {
    windowHooks.pause = &pause;
    windowHooks.overlay.agent = agent;
  }
  // Draining the loop after the post lets work queued by the observers finish before the caller's
  // next check. Fades still need loop.advance().
  void post(const char* name) {
    notify::NotificationCenter::defaultCenter().post(name);
    loop.runUntilIdle();
  }
  // The notification carries nothing but its name, so the fake's state has to be written first;
  // observers that read it during the post would otherwise see the old values. Leaving out isAuto
  // gives a pause made by the user.
  void setPaused(bool p, bool isAuto = false) {
    paused = p;
    automatic = isAuto;
    post("pivla.guestPauseChanged");
  }
  std::shared_ptr<VMOverlayCoordinator> overlays() { return parts.controller->overlays; }
  // Names a window's environment that expects no agent, so no starting HUD gets in the way.
  static base::Environment quiet() { return {{"HV_AGENT", "0"}}; }

  // The references declared after these two fakes bind to their members, so the fakes must stay
  // declared first: members are initialised in the order of declaration.
  FakeWindowPause pause;
  std::shared_ptr<FakeOverlayAgent> agent = std::make_shared<FakeOverlayAgent>();
  // The fakes' state under the names the tests use.
  bool &paused = pause.isPaused, &automatic = pause.automatic, &shutting = pause.shutting;
  // Bound to the object that agent points at now. Giving agent another object would leave this and
  // timeSyncs referring to the old one, so tests change the fake's fields and never replace the
  // pointer.
  bool& agentReady = agent->readyNow;
  int &resumes = pause.resumes, &timeSyncs = agent->timeSyncs;
};

// Covers a whole round: an automatic pause veils the guest and swallows its input, Return asks to
// resume, and the end of the pause hands the keyboard back.
TEST_F(OverlayTest, APausedGuestGetsNoPointerAndReturnResumes) {
  GuestWindow::Info info;
  info.name = "Ofis";
  open(quiet(), false, info);
  auto overlay = parts.controller->pausedOverlay;
  // The controller and the coordinator must expose the same view, since the tests reach it through
  // either of them.
  ASSERT_EQ(overlay, overlays()->pausedView);
  EXPECT_FALSE(overlay->isShown());
  setPaused(true, true);
  EXPECT_TRUE(overlay->isShown());
  EXPECT_EQ(parts.controller->win->subtitle(), "Duraklatıldı");
  EXPECT_EQ(overlay->detailLabel->stringValue(),
            "“Ofis” kullanılmadığında kaynak tasarrufu için otomatik duraklatılır");
  EXPECT_FALSE(overlay->detailLabel->isHidden());
  // Both events are aimed at the guest view, but the veil covers it. Nothing may reach the guest's
  // log, and the click must not capture the pointer either.
  driver.click(*parts.view, {30, 30});
  driver.scroll(*parts.view, {30, 30}, 0, 2);
  EXPECT_TRUE(log->lines.empty());
  EXPECT_FALSE(parts.view->captured());
  driver.pressKey(0, 0, "a");  // any other key does nothing
  EXPECT_EQ(resumes, 0);
  driver.pressKey(36);  // Return
  EXPECT_EQ(resumes, 1);

  setPaused(false);
  EXPECT_EQ(parts.controller->win->subtitle(), "Çalışıyor");
  // One pause and one resume give exactly one time sync. A count of 2 would mean the resume was
  // handled twice, 0 that it never reached the agent.
  EXPECT_EQ(timeSyncs, 1);
  // 0.3 seconds is enough for the fade-out to end; until then the veil need not be hidden yet.
  loop.advance(0.3);
  EXPECT_TRUE(overlay->isHidden());
  // The same kind of key press that the veil swallowed now arrives in the guest's log, so hiding
  // the veil has also given the keyboard back.
  driver.hostKey(30, true, 0, "a");
  EXPECT_EQ(log->of("kbd"), (std::vector<std::string>{"key 30 down"}));

  // A user pause has no explanation.
  setPaused(true, false);
  EXPECT_TRUE(overlay->detailLabel->isHidden());
}

TEST_F(OverlayTest, TheVeilAndTheHUDFollowTheAppearanceAndTellAScreenReaderWhatTheyAre) {
  open(quiet());
  auto overlay = overlays()->pausedView;
  auto hud = overlays()->hud;
  EXPECT_EQ(overlay->accessibilityRole(), ui::NSAccessibilityRole::group);
  EXPECT_EQ(overlay->accessibilityLabel(), "Sanal makine duraklatıldı");
  EXPECT_EQ(overlay->button->accessibilityLabel(), "Sürdür");
  ASSERT_TRUE(overlay->button->glyph->image());
  EXPECT_EQ(overlay->button->glyph->image()->accessibilityDescription, "Sürdür");
  EXPECT_EQ(hud->accessibilityRole(), ui::NSAccessibilityRole::staticText);
  EXPECT_EQ(hud->spinner->controlSize(), ui::NSControlSize::small);
  // Colours are red, green, blue, alpha. The dark row puts white text on a black veil and the
  // light row reverses both, so a view that kept its old colours fails in one of the rows.
  struct Case {
    bool dark;
    ui::NSColor veil, border, text, discBorder;
  } cases[] = {
      {true, {0, 0, 0, 0.62}, {1, 1, 1, 0.14}, {1, 1, 1, 0.85}, {1, 1, 1, 0.18}},
      {false, {1, 1, 1, 0.66}, {0, 0, 0, 0.10}, {0, 0, 0, 0.85}, {0, 0, 0, 0.12}},
  };
  // Dark comes first, then light, so at least the second pass is a real change whatever appearance
  // the test started with.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dark ? "dark" : "light");
    // Switched while the window is open: no view is made again.
    ui::setEffectiveAppearanceDark(c.dark);
    loop.runUntilIdle();
    EXPECT_EQ(overlays()->pausedView, overlay);
    EXPECT_EQ(overlay->layer()->backgroundColor, c.veil);
    EXPECT_EQ(overlay->title->textColor(), c.text);
    EXPECT_EQ(overlay->button->disc->layer()->borderColor, c.discBorder);
    // The expected glyph is drawn by the same symbol and tint functions and compared byte by byte,
    // which proves that the image was tinted again and not just that one exists.
    EXPECT_EQ(overlay->button->glyph->image()->bytes(),
              ui::tintedImage(ui::systemSymbolImage("play.fill", "Sürdür", {40, ui::NSSymbolWeight::semibold}), c.text)
                  ->bytes());
    EXPECT_EQ(hud->capsule->layer()->borderColor, c.border);
    EXPECT_EQ(hud->label->textColor(), c.text);
    // The text must stand out from the capsule it lies on.
    ASSERT_TRUE(hud->capsule->layer()->backgroundColor);
    const auto material = *hud->capsule->layer()->backgroundColor;
    // Brightness is the plain mean of the three channels, alpha left out. Dark text colour gives
    // 1, so the capsule must average below 0.5; light gives 0, so it must average above 0.5.
    const double materialLight = (material.red + material.green + material.blue) / 3;
    const double textLight = (c.text.red + c.text.green + c.text.blue) / 3;
    EXPECT_GT(std::abs(materialLight - textLight), 0.5);
  }
}

TEST_F(OverlayTest, ThePlayButtonIsARoundDiscThatLightsUnderThePointerAndResumes) {
  open(quiet());
  setPaused(true);
  // Lets the fade-in finish, so that the values checked below are the settled ones.
  loop.advance(0.5);
  auto button = overlays()->pausedView->button;
  ASSERT_TRUE(button);
  EXPECT_EQ(button->frame().size, (CGSize{96, 96}));
  // Title, caption and explanation are centred over the button.
  for (auto& text : {overlays()->pausedView->title, overlays()->pausedView->caption, overlays()->pausedView->detailLabel}) {
    EXPECT_EQ(text->alignment(), ui::NSTextField::Alignment::center);
    EXPECT_DOUBLE_EQ(text->frame().midX(), button->frame().midX());
  }
  EXPECT_FALSE(button->isBordered());
  EXPECT_EQ(button->toolTip(), "Sürdür (Return)");
  EXPECT_EQ(button->disc->frame(), CGRect(0, 0, 96, 96));
  // Half of the 96 point side, which together with masksToBounds makes the square layer a full
  // circle.
  EXPECT_DOUBLE_EQ(button->disc->layer()->cornerRadius, 48);
  EXPECT_DOUBLE_EQ(button->disc->layer()->borderWidth, 0.5);
  EXPECT_TRUE(button->disc->layer()->masksToBounds);
  // The play symbol sits 4 points right of the centre.
  const CGRect g = button->glyph->frame();
  EXPECT_DOUBLE_EQ(g.midX(), 48 + 4);
  EXPECT_DOUBLE_EQ(g.midY(), 48);
  // Every point of the button is the button's, disc and glyph included.
  EXPECT_EQ(button->hitTest(CGPoint{button->frame().minX() + 48, button->frame().minY() + 48}), button);
  // hitTest takes a point in the parent's coordinates, hence the added frame origin. Two points in
  // from the corner is about 65 points from the centre, well outside the disc's radius of 48, and
  // the button must still answer: the whole square is clickable.
  EXPECT_EQ(button->hitTest(CGPoint{button->frame().minX() + 2, button->frame().minY() + 2}), button);
  EXPECT_FALSE(button->hitTest(CGPoint{button->frame().maxX() + 1, button->frame().minY() + 2}));

  // Renders the play symbol in a given tint, so that the glyph's colour can be told by comparing
  // pixels.
  const auto bytesOf = [](ui::NSColor tint) {
    return ui::tintedImage(ui::systemSymbolImage("play.fill", "Sürdür", {40, ui::NSSymbolWeight::semibold}), tint)
        ->bytes();
  };
  // Read and not assumed, because the resting glyph colour depends on the appearance the test
  // happens to run under.
  const bool dark = ui::effectiveAppearanceIsDark();
  EXPECT_FALSE(button->hovering);
  EXPECT_DOUBLE_EQ(button->disc->alphaValue(), 0.92);
  EXPECT_EQ(button->glyph->image()->bytes(), bytesOf(labelColour(dark)));
  driver.moveMouse(*button, {48, 48});
  EXPECT_TRUE(button->hovering);
  EXPECT_DOUBLE_EQ(button->disc->alphaValue(), 1.0);
  EXPECT_EQ(button->glyph->image()->bytes(), bytesOf(kAccent));
  // Leaving the button must undo both signs of hovering, the full opacity of the disc and the
  // accent tint of the glyph.
  driver.moveMouse(*parts.view, {5, 5});
  EXPECT_FALSE(button->hovering);
  EXPECT_DOUBLE_EQ(button->disc->alphaValue(), 0.92);
  EXPECT_EQ(button->glyph->image()->bytes(), bytesOf(labelColour(dark)));

  // A click on the glyph resumes, one on the veil beside the button does not.
  driver.click(*overlays()->pausedView, {5, 5});
  EXPECT_EQ(resumes, 0);
  // x = 52 is the glyph's own centre, 48 + 4, so this also proves that the glyph does not swallow
  // the click meant for the button.
  driver.click(*button, {52, 48});
  EXPECT_EQ(resumes, 1);
}

// Title, button and caption stand centred in the guest view; an explanation, when there is one,
// joins the column below them and the whole column is centred.
TEST_F(OverlayTest, ThePausedColumnIsCentredWithAndWithoutItsExplanation) {
  open(quiet());
  // The third pass repeats the first on purpose: after an automatic pause the column must move
  // back to its place without the explanation. The loop variable hides the fixture's member of the
  // same name.
  for (bool automatic : {false, true, false}) {
    SCOPED_TRACE(automatic ? "automatic" : "by the user");
    setPaused(true, automatic);
    loop.advance(0.5);
    auto& overlay = *overlays()->pausedView;
    ASSERT_EQ(overlay.detailLabel->isHidden(), !automatic);
    // y grows upwards here, so the column runs from the title's maxY down to the minY of its
    // lowest visible text. A hidden explanation must not count, or the column would seem to reach
    // too low.
    const double top = overlay.title->frame().maxY();
    const double bottom = automatic ? overlay.detailLabel->frame().minY() : overlay.caption->frame().minY();
    EXPECT_NEAR((top + bottom) / 2, overlay.bounds().midY(), 0.5);
    EXPECT_DOUBLE_EQ(overlay.title->frame().minY() - overlay.button->frame().maxY(), 22);
    EXPECT_DOUBLE_EQ(overlay.button->frame().minY() - overlay.caption->frame().maxY(), 8);
    if (automatic) {
      EXPECT_DOUBLE_EQ(overlay.caption->frame().minY() - overlay.detailLabel->frame().maxY(), 16);
    }
    // Each pass ends with the veil faded out, so the next one starts from a fresh pause and not
    // from a change of kind within one.
    setPaused(false);
    loop.advance(0.5);
  }
}

TEST_F(OverlayTest, TheOverlaysCoverTheGuestViewThroughEveryResize) {
  open(quiet());
  auto win = parts.controller->win;
  auto covers = [&](const std::shared_ptr<ui::NSView>& overlay) { return overlay->frame() == parts.view->bounds(); };
  // The column as a whole is centred, not the button in it, so the button may lie off the middle
  // vertically. Horizontally it has to match to within a point, vertically the check allows 60.
  auto buttonCentred = [&] {
    const auto& b = overlays()->pausedView->button->frame();
    const CGRect bounds = parts.view->bounds();
    return std::abs(b.midX() - bounds.midX()) < 1 && std::abs(b.midY() - bounds.midY()) < 60;
  };
  // Once while the guest runs, once while the veil is up.
  for (bool pausedNow : {false, true}) {
    SCOPED_TRACE(pausedNow ? "paused" : "running");
    setPaused(pausedNow);
    const CGRect f = win->frame();
    // The frame is read again in each pass, so the window grows twice, by 320 by 200 points each
    // time, and the paused pass starts from the larger size.
    win->setFrame(CGRect(f.minX(), f.minY(), f.width() + 320, f.height() + 200));
    loop.runUntilIdle();
    ASSERT_NE(parts.view->bounds().size, f.size) << "the guest view did not resize";
    EXPECT_TRUE(covers(overlays()->pausedView));
    EXPECT_TRUE(covers(overlays()->hud));
    // There may be no tools overlay at all, so the pointer is tested before its frame is read.
    if (overlays()->toolsOverlay) {
      EXPECT_TRUE(covers(overlays()->toolsOverlay));
    }
    EXPECT_TRUE(buttonCentred());
  }
}

TEST_F(OverlayTest, TheVeilShowsTheArrowWhateverCursorTheGuestHad) {
  open(quiet());
  setPaused(true);
  // An I-beam is set beforehand so that the arrow seen afterwards must come from moving over the
  // veil and cannot be left from before.
  ui::NSCursor::IBeamCursor()->set();
  driver.moveMouse(*parts.view, {30, 30});
  EXPECT_EQ(ui::NSCursor::currentCursor(), ui::NSCursor::arrowCursor());

  // Once the veil is gone it claims no cursor.
  setPaused(false);
  loop.advance(0.3);
  ASSERT_TRUE(overlays()->pausedView->isHidden());
  // A hidden veil that still named a cursor would go on overriding the one the guest wants.
  EXPECT_FALSE(overlays()->pausedView->cursorAt({30, 30}));
}

TEST_F(OverlayTest, APauseDuringTheFadeOutKeepsTheOverlay) {
  open(quiet());
  setPaused(true);
  setPaused(false);
  // Stops partway through the fade-out, which the other tests give 0.3 seconds to end.
  loop.advance(0.1);
  setPaused(true);
  // Runs well past the moment at which the first fade would have ended. If its completion still
  // hid the view, the overlay would be gone by now although the guest is paused.
  loop.advance(0.5);
  EXPECT_TRUE(parts.controller->pausedOverlay->isShown());
}

TEST_F(OverlayTest, StartingHUDEndsWithTheAgentTheTimeOutOrAPause) {
  // One row for each form of the time-out setting. An empty timeout leaves the variable unset,
  // which is not the same as setting it to an empty text.
  struct Case {
    const char* name;
    std::optional<std::string> timeout;
    double endsAfter;  // seconds, when nothing else ends it
  };
  // Only a plain number is taken: "5" gives 5 seconds, while " 5" and "5s" are refused as a whole
  // and fall back to 25, not to the digits they contain.
  for (const Case& c : {Case{"default", std::nullopt, 25}, Case{"five", "5", 5}, Case{"leading blank", " 5", 25},
                        Case{"garbage", "5s", 25}}) {
    SCOPED_TRACE(c.name);
    base::Environment env;
    if (c.timeout) env["HV_STARTING_HUD"] = *c.timeout;
    open(env);
    auto hud = overlays()->hud;
    EXPECT_TRUE(hud->isShown());
    EXPECT_EQ(hud->label->stringValue(), "Başlatılıyor…");
    EXPECT_TRUE(hud->dimView->isHidden());
    // Brackets the end from both sides. For "5" the HUD must still show at 4.5 seconds and be gone
    // at 5.8, which is 5.5 plus the fade; for the default the two moments are 24.5 and 25.8.
    loop.advance(c.endsAfter - 0.5);
    EXPECT_TRUE(hud->isShown());
    loop.advance(1.0);
    loop.advance(0.3);  // the fade
    EXPECT_FALSE(hud->isShown());
    // Takes this pass's window off the screen before the next one is opened.
    for (auto& w : ui::NSWindow::allWindows()) w->orderOut();
  }

  open();
  // Set after the window is open, so the HUD is already showing and has to notice the change by
  // itself. It does so within 1.1 seconds, far sooner than the 25 second time-out. This case comes
  // last because the fake agent stays ready from here on.
  agentReady = true;
  loop.advance(1.1);
  loop.advance(0.3);
  EXPECT_FALSE(overlays()->hud->isShown());
}

TEST_F(OverlayTest, APauseStopsTheStartingHUDForGood) {
  open();
  ASSERT_TRUE(overlays()->hud->isShown());
  setPaused(true);
  loop.advance(0.3);
  EXPECT_FALSE(overlays()->hud->isShown());
  // The timer must be let go and not merely ignored, or it could still act on the HUD later.
  EXPECT_EQ(overlays()->startingTimer, nullptr);
  setPaused(false);
  // 30 seconds is longer than the default time-out of 25, so both a HUD brought back by the resume
  // and a timer left running would have had their chance to show.
  loop.advance(30);
  EXPECT_FALSE(overlays()->hud->isShown());
}

TEST_F(OverlayTest, NoStartingHUDWithoutAnAgentOrInADemonstration) {
  // The fixture's fake agent is installed here too, so it is the environment that keeps the HUD
  // away.
  open({{"HV_GUEST_OS", "linux"}});
  EXPECT_FALSE(overlays()->hud->isShown());
  for (auto& w : ui::NSWindow::allWindows()) w->orderOut();
  // The first window, opened without HV_UI_DEMO, must not have switched the pause source to its
  // demonstration mode; the next one does so exactly once.
  EXPECT_EQ(pause.demoModes, 0);
  open({{"HV_UI_DEMO", "paused"}});
  EXPECT_FALSE(overlays()->hud->isShown());
  EXPECT_EQ(pause.demoModes, 1);
  // Asked for by the demonstration, it shows even without an agent.
  for (auto& w : ui::NSWindow::allWindows()) w->orderOut();
  open({{"HV_UI_DEMO", "starting"}, {"HV_AGENT", "0"}});
  overlays()->showStartingHUD();
  EXPECT_TRUE(overlays()->hud->isShown());
}

// The HUD's capsule sits low in the middle of the guest view and grows with its text; its
// spinner turns while it shows, also when a show comes in during a fade-out, and stops once it
// has faded out for good.
TEST_F(OverlayTest, TheHUDsCapsuleFollowsItsTextAndItsSpinnerTurnsWhileItShows) {
  open(quiet());
  auto hud = overlays()->hud;
  ASSERT_FALSE(hud->isShown());
  EXPECT_FALSE(hud->spinner->isAnimating());
  EXPECT_EQ(hud->spinner->style(), ui::NSProgressIndicator::Style::spinning);
  EXPECT_TRUE(hud->spinner->isIndeterminate());
  EXPECT_EQ(hud->label->font(), ui::NSFont::systemFontOfSize(13, ui::NSFontWeight::medium));

  hud->show("Kapanıyor…", false);
  EXPECT_TRUE(hud->spinner->isAnimating());
  // Both frames are copies, so shortText still holds the old width after the longer text has
  // changed the capsule.
  const CGRect bounds = hud->bounds(), shortText = hud->capsule->frame();
  EXPECT_EQ(shortText.minY(), 28);
  EXPECT_EQ(shortText.height(), 34);
  EXPECT_DOUBLE_EQ(shortText.midX(), bounds.midX());
  // Half the height of 34, which makes the capsule's ends round. The middle line checked below is
  // at 17 for the same reason.
  EXPECT_EQ(hud->capsule->layer()->cornerRadius, 17);
  // Spinner and text share the capsule's middle line, 14 points in from its leading edge.
  EXPECT_EQ(hud->spinner->frame().minX(), 14);
  EXPECT_DOUBLE_EQ(hud->spinner->frame().midY(), 17);
  EXPECT_DOUBLE_EQ(hud->label->frame().midY(), 17);
  EXPECT_EQ(hud->label->frame().minX(), hud->spinner->frame().maxX() + 8);
  EXPECT_GE(shortText.width() - hud->label->frame().maxX(), 16);
  // Called while the HUD is showing: the text is replaced in place and the capsule widens evenly
  // to both sides, keeping its centre.
  hud->show("Misafir başlatılıyor, lütfen bekleyin…", false);
  EXPECT_GT(hud->capsule->frame().width(), shortText.width());
  EXPECT_DOUBLE_EQ(hud->capsule->frame().midX(), bounds.midX());

  hud->hide();
  loop.advance(0.1);
  // Arrives 0.1 seconds into the fade-out. The end of that fade must no longer hide the HUD or
  // stop the spinner, which the half second that follows would bring to light. The second argument
  // asks for the dimmed background.
  hud->show("Başlatılıyor…", true);
  loop.advance(0.5);
  EXPECT_TRUE(hud->isShown());
  EXPECT_TRUE(hud->spinner->isAnimating());
  EXPECT_FALSE(hud->dimView->isHidden());

  hud->hide();
  loop.advance(0.3);
  EXPECT_TRUE(hud->isHidden());
  EXPECT_FALSE(hud->spinner->isAnimating());
}

TEST_F(OverlayTest, ShuttingDownKeepsItsHUDThroughPauseChanges) {
  open(quiet());
  // The flag is set before the post for the same reason as in setPaused(): the notification has no
  // content of its own.
  shutting = true;
  post("pivla.guestShuttingDown");
  auto hud = overlays()->hud;
  EXPECT_TRUE(hud->isShown());
  EXPECT_EQ(hud->label->stringValue(), "Kapanıyor…");
  EXPECT_FALSE(hud->dimView->isHidden());
  EXPECT_EQ(parts.controller->win->subtitle(), "Kapatılıyor…");
  // A pause change to "not paused" would normally put the running subtitle back. During a shutdown
  // it must touch neither the subtitle nor the HUD, and no time-out may end the HUD.
  setPaused(false);
  loop.advance(1);
  EXPECT_TRUE(hud->isShown());
  EXPECT_EQ(parts.controller->win->subtitle(), "Kapatılıyor…");
  // The HUD takes no click.
  EXPECT_EQ(hud->hitTest({10, 10}), nullptr);
}

TEST_F(OverlayTest, ABannerGrowsTheWindowInsteadOfShrinkingTheGuest) {
  open(quiet());
  auto win = parts.controller->win;
  const CGRect before = win->frame();
  const CGSize guestBefore = parts.view->frame().size;
  auto banner = VMBannerView::make("info.circle", "Bilgi", false);
  overlays()->addBanner(banner);
  overlays()->addBanner(banner);  // twice: one entry, one growth
  EXPECT_EQ(overlays()->banners().size(), 1u);
  EXPECT_EQ(banner->material(), ui::NSVisualEffectMaterial::titlebar);
  EXPECT_EQ(banner->blendingMode(), ui::NSVisualEffectBlendingMode::withinWindow);
  EXPECT_EQ(banner->state(), ui::NSVisualEffectState::active);
  ASSERT_TRUE(banner->layer());
  EXPECT_EQ(banner->layer()->backgroundColor, banner->backingColor());
  EXPECT_DOUBLE_EQ(win->frame().height(), before.height() + VMBannerView::minimumHeight);
  // The top edge stays put, so the added height appears at the bottom: the strip takes the top of
  // the content and the guest view moves down with its size unchanged.
  EXPECT_DOUBLE_EQ(win->frame().maxY(), before.maxY());
  EXPECT_EQ(parts.view->frame().size, guestBefore);
  loop.advance(0.25);
  EXPECT_DOUBLE_EQ(banner->alphaValue(), 1);
  // The banner covers the top of the content, full width; a click there never reaches the guest.
  EXPECT_DOUBLE_EQ(banner->frame().width(), parts.controller->content->frame().width());
  // Empties the log so that the check after the click sees that click alone.
  log->clear();
  driver.click(*banner, {5, 5});
  EXPECT_TRUE(log->lines.empty());

  overlays()->removeBanner(banner);
  EXPECT_EQ(overlays()->banners().size(), 1u);  // until the fade ends
  loop.advance(0.2);
  EXPECT_TRUE(overlays()->banners().empty());
  // Compares the whole frame, so adding and removing a banner must leave neither a shift nor a
  // rounding rest behind.
  EXPECT_EQ(win->frame(), before);
  EXPECT_EQ(parts.view->frame().size, guestBefore);
}

TEST_F(OverlayTest, ABannerAddedWhileThePersonDragsTheFrameLiesOverThePicture) {
  open(quiet());
  auto win = parts.controller->win;
  // The person holds the frame and drags it larger.
  driver.pressMouse(*win->contentView(), {5, 5});
  // Opens a live resize, as the assertion after it confirms. While that lasts the person decides
  // the frame, so the coordinator may not change it.
  driver.resizeFromHost(*win, {win->frame().width() + 40, win->frame().height() + 30});
  ASSERT_TRUE(win->inLiveResize());
  const CGRect during = win->frame();
  const CGSize guestDuring = parts.view->frame().size;
  auto banner = VMBannerView::make("info.circle", "Bilgi", false);
  overlays()->addBanner(banner);
  EXPECT_EQ(win->frame(), during) << "the window does not grow under the drag";
  EXPECT_LT(parts.view->frame().height(), guestDuring.height) << "the strip takes its room from the picture";
  // Let go: the end of the resize counts the strip as part of the size the person chose, so the
  // strip going away gives its height back.
  driver.releaseMouse(*win->contentView(), {5, 5});
  loop.advance(0.1);
  ASSERT_FALSE(win->inLiveResize());
  EXPECT_EQ(win->frame(), during);
  overlays()->removeBanner(banner);
  loop.advance(0.2);
  // A strip of the least height is 40 points, so a window dragged 30 points taller ends up 10
  // points lower than before the drag. The top edge stays where it was.
  EXPECT_DOUBLE_EQ(win->frame().height(), during.height() - VMBannerView::minimumHeight);
  EXPECT_DOUBLE_EQ(win->frame().maxY(), during.maxY());
}

TEST_F(OverlayTest, BannersFollowTheWindowsWidth) {
  open(quiet());
  auto win = parts.controller->win;
  auto first = VMBannerView::make("info.circle", "Bir", false);
  auto second = VMBannerView::make("exclamationmark.triangle.fill", "İki", true);
  // Just the first banner gets a button, which is why the checks on the trailing edge look at that
  // one.
  first->addButton("Tamam", VMBannerView::ButtonStyle::push, [] {});
  overlays()->addBanner(first);
  overlays()->addBanner(second);
  // Wider (as full screen makes it) and back: every banner, and the buttons at its end, follow.
  for (double width : {1440.0, 700.0}) {
    CGRect f = win->frame();
    win->setFrame(CGRect(f.minX(), f.minY(), width, f.height()));
    // Banners are measured against the content as laid out and not against the width asked for,
    // since the window may settle on a slightly different one.
    const double content = parts.controller->content->frame().width();
    ASSERT_GE(content, width - 40) << "the window did not take the width";
    for (const auto& b : {first, second}) EXPECT_DOUBLE_EQ(b->frame().width(), content) << width;
    EXPECT_LE(first->buttons->frame().maxX(), content);
    // The buttons must end within 40 points of the trailing edge; a row that stayed at its old
    // place would fail at the wide size.
    EXPECT_GT(first->buttons->frame().maxX(), content - 40) << width;
  }
}

// A notice longer than the row wraps to a second line and the banner grows to show it whole;
// on a wide window it is one line in a banner of the least height.
TEST_F(OverlayTest, ABannerIsAsTallAsItsWrappedTextAndLosesNoWord) {
  open(quiet());
  auto win = parts.controller->win;
  // Uses the program's own notice in place of a sample text, so a change to its wording is tested
  // for fit as well.
  const std::string text = davoz::ResumeHealth::message(davoz::ResumeHealth::Finding::guestNotResponding);
  auto banner = VMBannerView::make("exclamationmark.triangle.fill", text, true);
  banner->addButton("Kapat", VMBannerView::ButtonStyle::close, [] {});
  overlays()->addBanner(banner);
  // The narrow width comes first, so the second pass also proves that the banner shrinks back to
  // one row once the text fits.
  for (double width : {640.0, 1440.0}) {
    SCOPED_TRACE(width);
    CGRect f = win->frame();
    win->setFrame(CGRect(f.minX(), f.minY(), width, f.height()));
    const auto lines = banner->label->displayedLines();
    // Joins the displayed lines with single spaces, which restores the spaces at which the text
    // was broken. A word cut off or left out makes the result differ from the original.
    std::string shown;
    for (const auto& l : lines) shown += (shown.empty() ? "" : " ") + l;
    EXPECT_EQ(shown, text);
    EXPECT_EQ(lines.size(), width < 1000 ? 2u : 1u);
    const CGRect label = banner->label->frame();
    EXPECT_GE(label.height(), banner->label->fittingSize().height);
    EXPECT_LE(label.maxY(), banner->frame().height());
    // The text has to end before the buttons begin, so that a long notice never runs beneath them.
    EXPECT_LE(label.maxX(), banner->buttons->frame().minX());
    if (lines.size() > 1)
      EXPECT_GT(banner->frame().height(), VMBannerView::minimumHeight);
    else
      EXPECT_DOUBLE_EQ(banner->frame().height(), VMBannerView::minimumHeight);
    // The strip above the guest is as tall as the banner.
    EXPECT_DOUBLE_EQ(overlays()->bannerStack->frame().height(), banner->frame().height());
  }
}

TEST_F(OverlayTest, AWindowAtTheScreenBottomMovesUpAndATooTallOneStays) {
  open(quiet());
  auto win = parts.controller->win;
  const CGRect visible = testScreen().visibleFrame;
  // Stands exactly on the lower edge of the usable screen, so there is no room to grow downwards.
  win->setFrame(CGRect(100, visible.minY(), 800, 600));
  overlays()->addBanner(VMBannerView::make("info.circle", "Bir", false));
  // Growing from a fixed top would put the bottom 40 points below the usable area. The window
  // moves up by that much instead: its bottom stays on the edge and its height goes from 600 to
  // 640.
  EXPECT_DOUBLE_EQ(win->frame().minY(), visible.minY());
  EXPECT_DOUBLE_EQ(win->frame().height(), 640);

  // Already as tall as the usable screen, so neither growing nor moving could make room, and the
  // frame has to stay exactly as it is.
  win->setFrame(CGRect(100, visible.minY(), 800, visible.height()));
  const CGRect full = win->frame();
  overlays()->addBanner(VMBannerView::make("info.circle", "İki", true));
  EXPECT_EQ(win->frame(), full);
}

TEST_F(OverlayTest, AutoPauseBannerUntilTheUserSaysNeverAgain) {
  GuestWindow::Info info;
  info.name = "Oyun";
  open(quiet(), false, info);
  auto c = overlays();
  c->showAutoPauseBanner();
  auto banner = c->autoPauseBanner;
  ASSERT_NE(banner, nullptr);
  EXPECT_EQ(banner->text(), "“Oyun” kullanılmadığında kaynak tasarrufu için otomatik duraklatılır");
  EXPECT_EQ(banner->symbol(), "pause.circle.fill");
  EXPECT_FALSE(banner->isWarning());
  c->showAutoPauseBanner();  // one at a time
  EXPECT_EQ(c->banners().size(), 1u);

  auto buttons = banner->buttons->arrangedSubviews();
  // The order matters to the casts that follow: "never again" comes first, the close button
  // second.
  ASSERT_EQ(buttons.size(), 2u);
  auto close = std::dynamic_pointer_cast<ui::NSButton>(buttons[1]);
  EXPECT_EQ(banner->styleOf(*close), VMBannerView::ButtonStyle::close);
  close->performClick();
  // The coordinator forgets the banner at the click, while the list keeps it until the fade ends.
  // A new banner can therefore be asked for without waiting.
  EXPECT_EQ(c->autoPauseBanner, nullptr);
  loop.advance(0.2);
  EXPECT_TRUE(c->banners().empty());

  c->showAutoPauseBanner();  // shows again after a plain close
  ASSERT_NE(c->autoPauseBanner, nullptr);
  auto never = std::dynamic_pointer_cast<ui::NSButton>(c->autoPauseBanner->buttons->arrangedSubviews()[0]);
  EXPECT_EQ(never->title(), "Bir daha gösterme");
  never->performClick();
  loop.advance(0.2);
  EXPECT_TRUE(c->banners().empty());
  // After "never again" the same call must do nothing, not even make a banner that stays hidden.
  c->showAutoPauseBanner();
  EXPECT_EQ(c->autoPauseBanner, nullptr);
}

// A policy that does no work but writes "make" and its name when constructed and "update" and its
// name at each update. It keeps a reference to the caller's log, which must outlive it.
class RecordingPolicy : public VMOverlayPolicy {
 public:
  RecordingPolicy(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {
    // Reads the member and not the parameter, which has been moved from by this point.
    log_.push_back("make " + name_);
  }
  void update() override { log_.push_back("update " + name_); }

 private:
  std::string name_;
  std::vector<std::string>& log_;
};

// A minimal tools overlay whose visibility is a plain flag, so the coordinator's handling of focus
// and stacking can be tested without the real contents.
class TestToolsOverlay : public VMToolsOverlay {
 public:
  static std::shared_ptr<TestToolsOverlay> make() {
    auto v = std::shared_ptr<TestToolsOverlay>(new TestToolsOverlay());
    v->init(CGRect(0, 0, 10, 10));
    v->setHidden(true);
    return v;
  }
  bool isShown() const override { return shown; }
  // Ignores the second argument and switches at once, so tests can check the result without
  // advancing the loop.
  void setShown(bool s, bool) override {
    shown = s;
    setHidden(!s);
  }
  // The window gives the keyboard only to a view that accepts it; without this the overlay could
  // not become first responder.
  bool acceptsFirstResponder() const override { return true; }
  bool shown = false;
};

// Each role's makers record their policies' making and updates in one log.
class RecordingTools : public FakeOverlayTools {
 public:
  explicit RecordingTools(std::vector<std::string>& log) : log_(log) {}
  std::shared_ptr<VMOverlayPolicy> makeBanner(VMOverlayCoordinator&, GuestWindowController&) override {
    return std::make_shared<RecordingPolicy>("tools", log_);
  }
  std::shared_ptr<VMOverlayPolicy> makeUpdater(VMOverlayCoordinator&, GuestWindowController&) override {
    return std::make_shared<RecordingPolicy>("updater", log_);
  }

 private:
  std::vector<std::string>& log_;
};

class RecordingPolicies : public VMWindowPolicies {
 public:
  explicit RecordingPolicies(std::vector<std::string>& log) : log_(log) {}
  // Ignores the flag it is given. If the coordinator asked for a splash, "make splash" would
  // appear in the log and break the exact list that the order test expects.
  std::shared_ptr<VMOverlayPolicy> makeBootSplash(VMOverlayCoordinator&, GuestWindowController&, bool) override {
    return std::make_shared<RecordingPolicy>("splash", log_);
  }
  std::shared_ptr<VMOverlayPolicy> makeGPU3DGuard(VMOverlayCoordinator&, GuestWindowController&) override {
    return std::make_shared<RecordingPolicy>("guard", log_);
  }
  std::shared_ptr<VMOverlayPolicy> makeGPU3DDesktop(VMOverlayCoordinator&, GuestWindowController&) override {
    return std::make_shared<RecordingPolicy>("desktop", log_);
  }
  std::shared_ptr<VMOverlayPolicy> makeHiddenWindow(VMOverlayCoordinator&, GuestWindowController&) override {
    return std::make_shared<RecordingPolicy>("hidden", log_);
  }

 private:
  std::vector<std::string>& log_;
};

// Besides recording, it keeps the callback the coordinator hands over, so a test can play the part
// of the auto-pause policy and ask for the banner itself.
class RecordingAutoPause : public VMAutoPause {
 public:
  explicit RecordingAutoPause(std::vector<std::string>& log) : log_(log) {}
  std::shared_ptr<VMOverlayPolicy> makeAutoPause(VMOverlayCoordinator&, GuestWindowController&,
                                                 std::function<void()> showAutoPause) override {
    autoResumed = std::move(showAutoPause);
    return std::make_shared<RecordingPolicy>("autopause", log_);
  }
  // Empty until the coordinator calls makeAutoPause().
  std::function<void()> autoResumed;

 private:
  std::vector<std::string>& log_;
};

TEST_F(OverlayTest, PolicyControllersAreMadeInOrderAndTheToolsBannerFollowsPauses) {
  std::vector<std::string> made;
  windowHooks.overlay.tools = std::make_shared<RecordingTools>(made);
  windowHooks.overlay.policies = std::make_shared<RecordingPolicies>(made);
  // Held under its own type as well as through the hook, because the callback it stores is not
  // part of the interface.
  auto autoPause = std::make_shared<RecordingAutoPause>(made);
  windowHooks.overlay.autoPause = autoPause;
  // A reference, not a copy: the callback is still empty at this point and gets filled in when the
  // window opens.
  const std::function<void()>& autoResumed = autoPause->autoResumed;
  open(quiet());
  // The whole list is compared, so an extra policy, a missing one or a changed order all fail. No
  // splash is made for this window.
  EXPECT_EQ(made, (std::vector<std::string>{"make tools", "make updater", "make guard", "make desktop",
                                            "make autopause", "make hidden"}));
  made.clear();
  setPaused(true);
  // Of all the policies made, just the tools banner is updated by a pause change.
  EXPECT_EQ(made, (std::vector<std::string>{"update tools"}));
  ASSERT_TRUE(autoResumed);
  autoResumed();
  EXPECT_NE(overlays()->autoPauseBanner, nullptr);
}

TEST_F(OverlayTest, TheToolsOverlayTakesTheKeyboardAndGivesItBack) {
  auto tools = TestToolsOverlay::make();
  auto toolsRole = std::make_shared<FakeOverlayTools>(tools);
  windowHooks.overlay.tools = toolsRole;
  // Refers to the fake's live counter, so the check at the end sees what the overlay's callback
  // did.
  const int& hiddenByUser = toolsRole->hiddenByUser;
  open(quiet());
  auto c = overlays();
  // Captured beforehand, so that finding it released afterwards is the overlay's doing.
  parts.view->setCaptured(true);
  c->setToolsOverlayShown(true);
  // Raised, but under the paused overlay and the HUD, above everything else.
  const auto& subs = parts.view->subviews();
  // A view's place among its siblings, where a later one lies on top. One that is not found yields
  // the number of subviews, a place no view can have.
  auto at = [&](const std::shared_ptr<ui::NSView>& v) { return std::find(subs.begin(), subs.end(), v) - subs.begin(); };
  // Third from the end: with 5 subviews the tools overlay is at 2, the veil at 3 and the HUD at 4.
  EXPECT_EQ(at(tools), std::ptrdiff_t(subs.size()) - 3);
  EXPECT_LT(at(tools), at(c->pausedView));
  EXPECT_LT(at(c->pausedView), at(c->hud));
  EXPECT_TRUE(tools->shown);
  EXPECT_FALSE(parts.view->captured());
  EXPECT_EQ(parts.controller->win->firstResponder(), tools);
  c->setToolsOverlayShown(false);
  EXPECT_FALSE(tools->shown);
  EXPECT_EQ(parts.controller->win->firstResponder(), parts.view);
  // Calls the overlay's own hide callback, which the coordinator has passed on to the tools role.
  // The count of exactly 1 also shows that hiding through setToolsOverlayShown() was not taken for
  // the user's choice.
  tools->onHide();
  EXPECT_EQ(hiddenByUser, 1);
}

TEST_F(OverlayTest, ABannerButtonRunsItsOwnActionOnly) {
  // The banner is used without a window; its buttons need none to run their actions.
  auto banner = VMBannerView::make("exclamationmark.triangle", "Uyarı", true);
  int first = 0, second = 0;
  auto a = banner->addButton("Bir", VMBannerView::ButtonStyle::push, [&] { ++first; });
  auto b = banner->addButton("İki", VMBannerView::ButtonStyle::secondary, [&] { ++second; });
  b->performClick();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  auto stranger = ui::NSButton::make("Yabancı");
  // A button that was never added has no action here, so pressing it must run neither of the two
  // and leave the sum at 1.
  banner->pressed(*stranger);
  EXPECT_EQ(first + second, 1);
  // Without a key equivalent, a key such as Return cannot set off the banner's button by accident.
  EXPECT_TRUE(a->keyEquivalent.empty());
  EXPECT_TRUE(banner->isWarning());
  EXPECT_NE(banner->iconTint(), VMBannerView::make("x", "y", false)->iconTint());
}

TEST_F(OverlayTest, ABannerShowsItsTintedSymbolAndAnImageOnlyCloseButton) {
  // The colour of the symbol's most opaque pixel (premultiplied BGRA).
  auto strongest = [](const ui::NSImage& image) {
    const auto& px = image.bytes();
    size_t best = 0;
    // Walks pixel by pixel, four bytes at a time. The bound is written as i + 3 < size because
    // size() - 3 would wrap round for a buffer of fewer than three bytes. On equal opacity the
    // first pixel found stays.
    for (size_t i = 0; i + 3 < px.size(); i += 4)
      if (px[i + 3] > px[best + 3]) best = i;
    // Reorders blue, green, red, alpha into red, green, blue, alpha, so index 0 is red and index 2
    // is blue in the checks below.
    return std::array<int, 4>{px[best + 2], px[best + 1], px[best], px[best + 3]};
  };
  struct Case {
    bool warning;
    bool yellow;
  };
  for (const Case& c : {Case{true, true}, Case{false, false}}) {
    auto banner = VMBannerView::make("exclamationmark.triangle.fill", "Uyarı", c.warning);
    ASSERT_TRUE(banner->icon->image()) << c.warning;
    const auto rgba = strongest(*banner->icon->image());
    EXPECT_GT(rgba[3], 0);
    // Only red and blue are compared, which tells yellow from blue without fixing an exact shade.
    if (c.yellow) {
      EXPECT_GT(rgba[0], rgba[2]) << "yellow: more red than blue";
    } else {
      EXPECT_GT(rgba[2], rgba[0]) << "blue: more blue than red";
    }
    EXPECT_TRUE(banner->label->wraps());
  }

  auto unknown = VMBannerView::make("no.such.symbol", "Metin", false);
  EXPECT_EQ(unknown->icon->image(), nullptr) << "an unknown symbol leaves the icon empty";
  EXPECT_EQ(unknown->label->stringValue(), "Metin");
  auto close = unknown->addButton("Kapat", VMBannerView::ButtonStyle::close, [] {});
  // The close button shows an image alone, so its text has to live on as tooltip and accessibility
  // label, or nobody could tell what the button does.
  EXPECT_EQ(close->title(), "");
  EXPECT_EQ(close->toolTip(), "Kapat");
  EXPECT_EQ(close->accessibilityLabel(), "Kapat");
  ASSERT_TRUE(close->image);
  EXPECT_EQ(close->image->accessibilityDescription, "Kapat");
  EXPECT_EQ(unknown->buttons->arrangedSubviews().size(), 1u);

  // Only the push and secondary buttons have a bezel.
  const std::vector<std::pair<VMBannerView::ButtonStyle, bool>> bezels{{VMBannerView::ButtonStyle::push, true},
                                                                        {VMBannerView::ButtonStyle::secondary, true},
                                                                        {VMBannerView::ButtonStyle::link, false},
                                                                        {VMBannerView::ButtonStyle::close, false}};
  // Adds another button for each style to the same banner, which is why the count of one button
  // had to be checked before this.
  for (const auto& [style, bordered] : bezels)
    EXPECT_EQ(unknown->addButton("Düğme", style, [] {})->isBordered(), bordered) << int(style);

  // The push button is filled with the accent colour; a link's text is in the link colour.
  const ui::NSColor accent = ui::systemColor(graphics::SystemColor::controlAccent);
  const ui::NSColor link = ui::systemColor(graphics::SystemColor::systemBlue);
  // Style, bezel colour and text tint. An empty colour means that the button sets none of its own,
  // so a style that wrongly took over the accent or the link colour fails as well.
  const std::vector<std::tuple<VMBannerView::ButtonStyle, std::optional<ui::NSColor>, std::optional<ui::NSColor>>>
      colours{{VMBannerView::ButtonStyle::push, accent, std::nullopt},
              {VMBannerView::ButtonStyle::secondary, std::nullopt, std::nullopt},
              {VMBannerView::ButtonStyle::link, std::nullopt, link},
              {VMBannerView::ButtonStyle::close, std::nullopt, std::nullopt}};
  for (const auto& [style, bezel, tint] : colours) {
    auto button = unknown->addButton("Düğme", style, [] {});
    EXPECT_EQ(button->bezelColor(), bezel) << int(style);
    EXPECT_EQ(button->contentTintColor(), tint) << int(style);
  }
}

}  // namespace
}  // namespace pivla::windowtest
