// Per-frame seamless work against a scripted guest: a moved window stays where the guest has
// drawn it until the paravirtual display's dirty frames cover its new place (or the time-out),
// a frame that changes only pixels touches only the layers, and popup windows show only the
// opaque cards found in their pixels.
#include "pivla/seamless/CoherenceTestCommands.h"
#include "pivla/seamless/tests/SeamlessTestSupport.h"
#include "vmm/display/vdisplay/VDisplayPresenter.h"

namespace pivla::seamlesstest {
namespace {

using davoz::CoherencePixelRect;
using Kind = davoz::CoherencePopupCard::Result::Kind;

// Fields run id, x, y, width, height, colour, kind, title. Later entries lie higher in the guest's
// z-order, so 302 is above 301. The two don't overlap: 301 ends at x = 100 + 640 = 740 and 302
// begins at 900. Tests that move a window rely on that gap.
const std::vector<GuestWin> kTwo = {
    {301, 100, 80, 640, 480, 0xff0000, GuestWindowKind::app, "Not Defteri"},
    {302, 900, 300, 600, 400, 0x00ff00, GuestWindowKind::app, "Boya"},
};

class CoherenceFramesTest : public SeamlessTest {
 protected:
  // Frame synchronisation over a presenter's dirty log, without waiting for a guest driver mode.
  void openSynced() {
    // The order matters: the presenter goes into the fake display before the controller is made,
    // so the controller has a dirty log to synchronise with from its first list on.
    open({}, true);
    presenter = std::make_shared<davoz::VDisplayPresenter>(false);
    fakeDisplay.scaleIsBacking = true;
    fakeDisplay.shown = presenter;
    controller = CoherenceController::make(
        parts.controller, coherenceParts(WindowSettings::fromEnvironment({{"HV_COHERENCE_VD_GATE", "0"}}, "/home/test")));
  }
  // The titles of the toasts posted, in order.
  std::vector<std::string> toasts() const {
    std::vector<std::string> out;
    for (auto& t : fakeToasts.toasts) out.push_back(t.title);
    return out;
  }
  std::shared_ptr<davoz::VDisplayPresenter> presenter;
};

// The loop's clock is advanced by hand, so the four seconds are exact: nothing at 3.0 s, the toast
// and the log line at 4.0 s. The second activation runs 5 s, past the same limit, and must add no
// toast, which shows that the memory of having told the user outlives stop().
TEST_F(CoherenceFramesTest, APresenterWithoutADriverModeIsToldOnceFourSecondsAfterActivation) {
  openSynced();
  // Capturing has to begin before the start, because the log line is written while the loop
  // advances.
  testing::internal::CaptureStderr();
  startWith(kTwo, 301);
  loop.advance(3.0);
  EXPECT_TRUE(toasts().empty());
  loop.advance(1.0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(toasts(), std::vector<std::string>{"Kesintisiz Mod yavaş görüntü yolunda"});
  EXPECT_NE(err.find("VDisplay aygıtı var, sürücü etkin değil"), std::string::npos);
  controller->stop(true, CoherenceController::ExitReason::user);
  startWith(kTwo, 301);
  loop.advance(5.0);
  EXPECT_EQ(toasts().size(), 1u) << "once per run";
}

TEST_F(CoherenceFramesTest, AMovedWindowShowsItsOldPlaceUntilDirtyFramesCoverTheNewOne) {
  openSynced();
  startWith(kTwo, 301);
  ASSERT_TRUE(controller->frameState.frameSync);
  const CoherencePixelRect before(100, 80, 640, 480);
  EXPECT_EQ(controller->frameState.lastShown.at(301), before);
  auto moved = kTwo;
  // The right edge becomes 200 + 640 = 840, short of 302 at 900. An overlap would make the later
  // check for a full commit fail, since that needs nothing above the window.
  moved[0].x = 200;  // still clear of 302 above it
  // This frame still has the old drawing and adds nothing to the dirty log, so the list posted
  // next announces a move that no pixels back up yet.
  frameWith(kTwo);
  post(listOf(moved, 301));
  EXPECT_EQ(controller->frameState.lastShown.at(301), before) << "the guest has not drawn the new place yet";
  EXPECT_TRUE(controller->frameState.frameSync->hasPending());
  // The guest repaints the whole display a moment later; the next frame commits the move.
  loop.advance(0.1);
  // The rectangle spans the whole guest display and so includes the new place. Its time stamp is
  // taken after the move was posted; the entry alone commits nothing until the next frame arrives.
  presenter->dirtyLog()->append({{0, 0, kGuestW, kGuestH}}, coherenceUptime());
  frameWith(moved);
  EXPECT_EQ(controller->frameState.lastShown.at(301), CoherencePixelRect(200, 80, 640, 480));
  ASSERT_TRUE(controller->frameState.commitsNow.count(301));
  EXPECT_TRUE(controller->frameState.commitsNow.at(301).full) << "covered, in time, nothing above it";
  EXPECT_FALSE(controller->frameState.frameSync->hasPending());
}

// No frame and no dirty entry follows the move, which leaves the timer as the only thing that can
// commit it. The old place must still show after 1.0 s and the new one after 1.6 s, so the test
// fixes the time-out only to that range.
TEST_F(CoherenceFramesTest, WithoutDirtyFramesTheMoveIsCommittedByTheTimerAtTheTimeout) {
  openSynced();
  startWith(kTwo, 301);
  auto moved = kTwo;
  moved[1].y = 100;
  post(listOf(moved, 301));
  EXPECT_EQ(controller->frameState.lastShown.at(302).y, 300);
  loop.advance(1.0);
  EXPECT_EQ(controller->frameState.lastShown.at(302).y, 300);
  loop.advance(0.6);
  EXPECT_EQ(controller->frameState.lastShown.at(302).y, 100);
  EXPECT_FALSE(controller->frameState.frameSync->hasPending());
}

// Without a presenter there is no frameSync object, and lastShown follows the list within post()
// itself, with no loop time passing. The moved window now reaches x = 940 and overlaps 302, which
// doesn't delay it either.
TEST_F(CoherenceFramesTest, WithoutAPresenterEveryWindowShowsItsTargetAtOnce) {
  openSeamless();
  startWith(kTwo, 301);
  EXPECT_FALSE(controller->frameState.frameSync);
  auto moved = kTwo;
  moved[0].x = 300;
  post(listOf(moved, 301));
  EXPECT_EQ(controller->frameState.lastShown.at(301).x, 300);
}

TEST_F(CoherenceFramesTest, AFrameThatChangesOnlyPixelsSwapsTheLayersAndNothingElse) {
  openSeamless();
  startWith(kTwo, 301);
  std::map<int64_t, uint64_t> frames;
  // A snapshot of each panel's count of frame changes; a pixel-only frame must leave these counts
  // as they are.
  for (auto& [id, p] : controller->windows) frames[id] = p->frameSets();
  auto recoloured = kTwo;
  recoloured[0].rgb = 0x123456;
  // No list is posted with it, so the guest's windows are unchanged and only the surface is new.
  frameWith(recoloured);
  for (auto& [id, p] : controller->windows) {
    EXPECT_EQ(p->frameSets(), frames[id]) << id;
    const auto& c = p->surfaceView->layer()->contents();
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<surface::IOSurface>>(c));
    // Compares pointers, not pixels: the panels share the controller's one surface instead of
    // holding copies.
    EXPECT_EQ(std::get<std::shared_ptr<surface::IOSurface>>(c),
              std::get<std::shared_ptr<surface::IOSurface>>(controller->contents))
        << "every panel shows the newest frame";
  }
}

// --- Popup cards ---

TEST_F(CoherenceFramesTest, APopupShowsOnlyItsOpaqueCardAndHidesOnlyThatOfTheWindowBelow) {
  openSeamless();
  // The popup's rectangle is 400 x 300; the guest paints only its upper 400 x 180 body.
  std::vector<GuestWin> drawn = kTwo;
  drawn.push_back({303, 1000, 350, 400, 180, 0xfafafa});
  auto listed = kTwo;
  // Only the list gets this entry, never the drawing, so its colour is unused. The card ends at y
  // = 350 + 180 = 530 while the window reaches 650, which leaves 120 rows unpainted.
  listed.push_back({303, 1000, 350, 400, 300, 0, GuestWindowKind::popup, ""});
  // Started step by step because the drawn and the listed windows differ. The frame comes before
  // the list so that the popup's pixels are there when the list makes the controller sample them.
  controller->start();
  frameWith(drawn);
  post(listOf(listed, 302));
  loop.advance(1.0);
  loop.runUntilIdle();
  ASSERT_TRUE(controller->frameState.popupCards.count(303));
  const auto& e = controller->frameState.popupCards.at(303);
  EXPECT_EQ(e.checks, 5) << "final after the last recheck";
  ASSERT_EQ(e.result.kind, Kind::cards);
  ASSERT_EQ(e.result.list.size(), 1u);
  const auto& card = e.result.list[0];
  EXPECT_EQ(card.x, 1000);
  EXPECT_EQ(card.y, 350);
  EXPECT_NEAR(card.width, 400, 2);
  EXPECT_NEAR(card.height, 180, 2);
  auto& popup = *controller->windows.at(303);
  ASSERT_TRUE(popup.surfaceView->cards);
  EXPECT_EQ(popup.surfaceView->cards->size(), 1u);
  // Window 302 below: only the card covers it, so its mask keeps the part under the popup's
  // transparent lower area.
  const auto& region = controller->windows.at(302)->surfaceView->visibleRegion;
  ASSERT_TRUE(region);
  bool seesUnderPopupBottom = false;
  const auto& g = *controller->geometry;
  for (auto& r : *region) {
    // Surface-local points of guest (1100, 600): the popup's bottom, below its card.
    const CGPoint p{(1100 - 900) / g.scale, (600 - 300) / g.scale};
    // The point is 200 x 300 guest pixels into 302. Guest y = 600 lies between the card's end at
    // 530 and the popup's end at 650, so masking by the popup's whole rectangle would lose it.
    if (r.contains(p)) seesUnderPopupBottom = true;
  }
  EXPECT_TRUE(seesUnderPopupBottom);
}

// The two states of cards differ: set but empty hides the whole popup, unset shows the whole
// window. A black popup may simply not be painted yet, so it starts with the first and gets the
// second once the rechecks are used up.
TEST_F(CoherenceFramesTest, ABlackPopupShowsNothingUntilItsResultIsFinal) {
  openSeamless();
  std::vector<GuestWin> drawn = kTwo;
  drawn.push_back({303, 1000, 350, 400, 300, 0x000000});
  auto listed = kTwo;
  listed.push_back({303, 1000, 350, 400, 300, 0, GuestWindowKind::popup, ""});
  controller->start();
  frameWith(drawn);
  post(listOf(listed, 302));
  ASSERT_TRUE(controller->frameState.popupCards.count(303));
  EXPECT_EQ(controller->frameState.popupCards.at(303).result.kind, Kind::blank);
  ASSERT_TRUE(controller->windows.at(303)->surfaceView->cards);
  EXPECT_TRUE(controller->windows.at(303)->surfaceView->cards->empty()) << "nothing of it is visible";
  loop.advance(1.0);
  loop.runUntilIdle();
  EXPECT_EQ(controller->frameState.popupCards.at(303).checks, 5);
  EXPECT_FALSE(controller->windows.at(303)->surfaceView->cards) << "final: the whole window";
}

TEST_F(CoherenceFramesTest, TheDumpListsEveryPopupCardWithItsChecksAndResult) {
  openSeamless();
  // 303 paints a black body (blank); 304 paints a 300 x 180 card at the top of its 300 x 300.
  std::vector<GuestWin> drawn = kTwo;
  drawn.push_back({304, 200, 700, 300, 180, 0xfafafa});
  drawn.push_back({303, 1000, 350, 400, 300, 0x000000});
  auto listed = kTwo;
  listed.push_back({304, 200, 700, 300, 300, 0, GuestWindowKind::popup, ""});
  listed.push_back({303, 1000, 350, 400, 300, 0, GuestWindowKind::popup, ""});
  auto withDWM = listOf(listed, 302);
  // Index 1 is window 302, as the list keeps the order of its input. The rectangle is the window's
  // own grown by 2 pixels on each side: 900 - 2, 300 - 2, 600 + 4, 400 + 4.
  withDWM.windows[1].dwm = davoz::GuestWindowDWM{CoherencePixelRect(898, 298, 604, 404), std::nullopt, std::nullopt};
  controller->start();
  frameWith(drawn);
  post(withDWM);
  auto popupLines = [&] {
    std::vector<std::string> out;
    for (auto& l : CoherenceTestCommands(controller).dumpState())
      if (l.rfind("[coh-test] popupcard ", 0) == 0) out.push_back(l);
    return out;
  };
  // Taken before the loop advances: the list alone already gives a first result, which doesn't
  // count as a check. 303 comes first although it was listed after 304.
  const auto first = popupLines();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], "[coh-test] popupcard id=303 checks=0 blank");
  EXPECT_EQ(first[1].rfind("[coh-test] popupcard id=304 checks=0 200,700 ", 0), 0u) << first[1];
  loop.advance(1.0);
  loop.runUntilIdle();
  const auto lines = popupLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[coh-test] popupcard id=303 checks=5 blank");
  const auto& card = controller->frameState.popupCards.at(304).result;
  ASSERT_EQ(card.kind, Kind::cards);
  ASSERT_EQ(card.list.size(), 1u);
  // The size is taken from the sampled result because sampling may miss the painted edge by a
  // pixel or two; the position is exact.
  EXPECT_EQ(lines[1], "[coh-test] popupcard id=304 checks=5 200,700 " + std::to_string(card.list[0].width) + "x" +
                          std::to_string(card.list[0].height));

  // Without this flag the loop would pass even if the dump had no line for 302.
  bool sawDWM = false;
  for (auto& l : CoherenceTestCommands(controller).dumpState()) {
    if (l.rfind("[coh-test] win id=302 ", 0) == 0) {
      sawDWM = true;
      EXPECT_TRUE(l.ends_with(" dwm=efb:898,298,604,404")) << l;
    } else if (l.rfind("[coh-test] win ", 0) == 0) {
      EXPECT_EQ(l.find(" dwm="), std::string::npos) << l;
    }
  }
  EXPECT_TRUE(sawDWM);
}

TEST_F(CoherenceFramesTest, WithoutThePopupSwitchOrForAppWindowsNothingIsSampled) {
  openSeamless({{"HV_COHERENCE_POPUP_CARDS", "0"}});
  auto listed = kTwo;
  listed.push_back({303, 1000, 350, 400, 300, 0, GuestWindowKind::popup, ""});
  startWith(listed, 302);
  EXPECT_TRUE(controller->frameState.popupCards.empty());
  EXPECT_FALSE(controller->windows.at(303)->surfaceView->cards);
  // Default switches turn sampling on in the running controller, and the next list is enough to
  // apply them.
  controller->switches = CoherenceSwitches();
  post(listOf(listed, 301));
  EXPECT_EQ(controller->frameState.popupCards.size(), 1u) << "only the popup";
}

// A rectangle that leaves the surface gives unknown, not blank: 60 + 10 = 70 passes the width of
// 64, and -1 lies before the left edge. The full 64 x 48 still counts as inside, and with nothing
// drawn there it is blank.
TEST_F(CoherenceFramesTest, SamplingOutsideTheSurfaceOrWithTheStepOfTheDpi) {
  surface::IOSurface::Properties props;
  props.width = 64;
  props.height = 48;
  props.pixelFormat = surface::IOSurface::formatBGRA;
  auto s = surface::IOSurface::make(props);
  ASSERT_TRUE(s);
  EXPECT_EQ(CoherenceController::samplePopupCard(*s, {60, 0, 10, 10}, std::nullopt).kind, Kind::unknown);
  EXPECT_EQ(CoherenceController::samplePopupCard(*s, {-1, 0, 10, 10}, std::nullopt).kind, Kind::unknown);
  EXPECT_EQ(CoherenceController::samplePopupCard(*s, {0, 0, 64, 48}, 150).kind, Kind::blank);
}

}  // namespace
}  // namespace pivla::seamlesstest
