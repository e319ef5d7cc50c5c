// Screen-wide seamless work against a scripted guest: full-screen guest applications and the
// presentation options, the Dock tile of the foreground window, the guest configuration, window
// relocation after a screen change, and the Dock menu's window commands.
#include "pivla/seamless/tests/SeamlessTestSupport.h"
#include "platform/graphics/CGImage.h"
#include "platform/graphics/ImageIO.h"
#include "platform/ui/Application.h"
#include "platform/ui/Presentation.h"

namespace pivla::seamlesstest {
namespace {

using davoz::GuestWindowAction;
using davoz::GuestWindowState;

// Fields run id, x, y, width, height, colour, kind, title. The tests rely on the order: 201 is
// `windows[0]` and 202 is `windows[1]` of the lists built from this. Both windows are smaller than
// the guest's display, so neither counts as full screen until a test changes it.
const std::vector<GuestWin> kScreensWindows = {
    {201, 100, 80, 640, 480, 0xff0000, GuestWindowKind::app, "Not Defteri"},
    {202, 900, 300, 600, 400, 0x00ff00, GuestWindowKind::app, "Boya"},
};

// Presentation options are process-wide state, so the fixture sets them before each test and
// clears them afterwards; otherwise one test's hidden bars would leak into the next.
class CoherenceScreensTest : public SeamlessTest {
 protected:
  // A non-zero starting value lets the tests tell options that were restored from options that
  // were merely cleared to 0.
  CoherenceScreensTest() { ui::setPresentationOptions(ui::NSApplicationPresentation::autoHideDock); }
  ~CoherenceScreensTest() override { ui::setPresentationOptions(0); }

  // kScreensWindows with 202 full screen and in front.
  GuestWindowList fullscreenList() {
    // The second argument names the window in front. Index 1 below is 202, by its place in
    // `kScreensWindows`.
    auto l = listOf(kScreensWindows, 202);
    l.windows[1].x = 0;
    l.windows[1].y = 0;
    l.windows[1].width = kGuestW;
    l.windows[1].height = kGuestH;
    l.windows[1].fullscreen = true;
    return l;
  }

  // Collects the configurations among all messages recorded so far, oldest first, and skips every
  // other kind. It reads the whole of `sent`, so counts add up over a test until that list is
  // cleared.
  std::vector<davoz::CoherenceGuestConfig> configs() const {
    std::vector<davoz::CoherenceGuestConfig> out;
    for (auto& m : sent)
      if (auto* e = std::get_if<AgentMessage::CohExt>(&m.value))
        if (auto* c = std::get_if<davoz::CoherenceExtMessage::Config>(&e->message.value)) out.push_back(c->config);
    return out;
  }

  // A 16 x 16 PNG of one colour, as the agent sends window icons (Base64).
  static std::string iconBase64(uint8_t red) {
    // Filling with 0xff leaves the fourth byte of each pixel at 0xff; the loop overwrites only the
    // three colour bytes, in blue, green, red order.
    std::vector<uint8_t> px(16 * 16 * 4, 0xff);
    for (size_t i = 0; i < px.size(); i += 4) {
      px[i] = 0;
      px[i + 1] = 0;
      px[i + 2] = red;
    }
    // 64 is the row length in bytes: 16 pixels of 4 bytes.
    auto image = graphics::CGImage::create(16, 16, 64, graphics::PixelLayout::bgrx, px);
    auto dest = graphics::CGImageDestination::createWithData(graphics::kUTTypePNG);
    dest->addImage(image);
    // The PNG has to be finalized before its bytes are read from `data()` below.
    EXPECT_TRUE(dest->finalize());
    const auto& bytes = dest->data();
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Base64 by hand: three bytes become one 24-bit number, which is cut into four 6-bit indexes
    // into `abc`. Bytes past the end count as 0. A single last byte 0x4d gives n = 0x4d0000,
    // indexes 19 and 16, and so "TQ==".
    for (size_t i = 0; i < bytes.size(); i += 3) {
      const uint32_t n = bytes[i] << 16 | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0) |
                         (i + 2 < bytes.size() ? bytes[i + 2] : 0);
      out += abc[n >> 18 & 63];
      out += abc[n >> 12 & 63];
      // The third character needs a second input byte and the fourth a third one; where that byte
      // is absent, "=" keeps the group at four characters.
      out += i + 1 < bytes.size() ? abc[n >> 6 & 63] : '=';
      out += i + 2 < bytes.size() ? abc[n & 63] : '=';
    }
    return out;
  }

  // Delivers an icon message the way the agent's messages arrive, through the notification centre.
  // `png` is Base64 text rather than raw PNG bytes, and may be malformed on purpose.
  void postIcon(int64_t id, const std::string& png) {
    AgentMessage m{AgentMessage::WindowIcon{id, png}};
    // The notification carries a pointer to the local `m`, so the loop is run until idle before
    // this method returns and `m` goes away.
    notify::NotificationCenter::defaultCenter().post(GuestAgentBridge::integrationMessage, &m);
    loop.runUntilIdle();
  }
};

// --- Full-screen guest applications ---

TEST_F(CoherenceScreensTest, AFullScreenGuestApplicationHidesMenuBarAndDockAfterItSettlesAndStopRestoresThem) {
  openSeamless();
  startWith(kScreensWindows, 201);
  testing::internal::CaptureStderr();
  post(fullscreenList());
  // Time moves in two steps, to 0.3 s and then 0.5 s after the list. This pins the settle time
  // between them: nothing may change at the first check, and the bars must be hidden at the
  // second.
  loop.advance(0.3);
  EXPECT_EQ(ui::presentationOptions(), ui::NSApplicationPresentation::autoHideDock) << "not settled yet";
  loop.advance(0.2);
  // In AppKit's option bits 10 is 2 + 8, hide the Dock plus hide the menu bar. The auto-hide bit
  // from the fixture is replaced, not added to.
  EXPECT_EQ(ui::presentationOptions(), 10u);
  // The options in force before hiding are kept here, and stopping puts them back.
  EXPECT_EQ(controller->screenState.savedPresentation, ui::NSApplicationPresentation::autoHideDock);
  controller->stop(true, CoherenceController::ExitReason::user);
  loop.runUntilIdle();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ui::presentationOptions(), ui::NSApplicationPresentation::autoHideDock);
  // An empty value means nothing is waiting to be restored.
  EXPECT_FALSE(controller->screenState.savedPresentation);
  EXPECT_NE(err.find("[kesintisiz] tam ekran Windows uygulaması (202): menü çubuğu ve Dock gizlendi\n"), std::string::npos);
  EXPECT_NE(err.find("[kesintisiz] tam ekran Windows uygulaması bitti: menü çubuğu ve Dock geri geldi\n"), std::string::npos);
}

TEST_F(CoherenceScreensTest, AFullScreenFlickerShorterThanTheSettleTimeNeverHidesTheBars) {
  openSeamless();
  startWith(kScreensWindows, 201);
  post(fullscreenList());
  // 0.2 s is below the 0.3 s at which the previous test still finds the bars untouched.
  loop.advance(0.2);
  post(listOf(kScreensWindows, 201));
  // Waiting well past the settle time shows that the pending hide was dropped, not just delayed.
  loop.advance(1.0);
  EXPECT_EQ(ui::presentationOptions(), ui::NSApplicationPresentation::autoHideDock);
  EXPECT_FALSE(controller->screenState.savedPresentation);
}

TEST_F(CoherenceScreensTest, FullScreenIsNotFollowedWithAnOldAgentOrTheOptionOff) {
  // Each pass has exactly one reason not to follow full screen: first agent version 4 with the
  // option at its default, then version 5 with the option switched off.
  for (bool optionOff : {false, true}) {
    SCOPED_TRACE(optionOff);
    version = optionOff ? 5 : 4;
    std::map<std::string, std::string> env;
    if (optionOff) env["HV_COHERENCE_AUTO_FULLSCREEN"] = "0";
    openSeamless(env);
    startWith(kScreensWindows, 201);
    post(fullscreenList());
    loop.advance(1.0);
    EXPECT_EQ(ui::presentationOptions(), ui::NSApplicationPresentation::autoHideDock);
    // The session ends before the next pass opens another one with its own version and
    // environment.
    controller->stop(false, CoherenceController::ExitReason::user);
    loop.runUntilIdle();
  }
}

// --- The Dock tile ---

TEST_F(CoherenceScreensTest, TheDockTileShowsTheForegroundWindowsIconKeepsItForAPopupAndResetsOnStop) {
  openSeamless();
  auto wins = kScreensWindows;
  wins.push_back({203, 300, 300, 200, 100, 0xffffff, GuestWindowKind::popup, "menu"});
  startWith(wins, 201);
  postIcon(201, iconBase64(0xff));
  ASSERT_TRUE(controller->icons.count(201));
  // 201 is in front, so its icon goes to the Dock tile as soon as it arrives.
  EXPECT_EQ(controller->dockTile.shownID(), 201);
  // The same cached image also serves as the panel's picture when it is minimized.
  EXPECT_EQ(controller->windows.at(201)->miniwindowImage, controller->icons.at(201));
  post(listOf(wins, 203));  // a popup in front
  // A popup has no claim on the tile, so the application window that was in front before it stays
  // shown.
  EXPECT_EQ(controller->dockTile.shownID(), 201);
  // Spaces, "ğ" and "!" are not in the Base64 alphabet. The window is listed, so only the failed
  // decoding keeps its icon out of the cache.
  postIcon(202, "bu base64 değil!");
  EXPECT_FALSE(controller->icons.count(202));
  controller->stop(true, CoherenceController::ExitReason::user);
  loop.runUntilIdle();
  EXPECT_FALSE(controller->dockTile.shownID());
}

TEST_F(CoherenceScreensTest, IconsAreKeptOnlyForWindowsOfTheGuestsCurrentList) {
  openSeamless();
  startWith(kScreensWindows, 201);
  // A guest that sends icons for identifiers it never lists must not grow the cache.
  for (int64_t id = 5000; id < 5064; ++id) postIcon(id, iconBase64(0x40));
  // All 64 icons were well formed; they are dropped solely because their ids are not in the list.
  EXPECT_EQ(controller->icons.size(), 0u);
  postIcon(201, iconBase64(0xff));
  postIcon(202, iconBase64(0x80));
  // 202 is not in front, yet its icon is kept: being listed is what counts, not being shown on the
  // tile.
  EXPECT_EQ(controller->icons.size(), 2u);
  // A window that leaves the list takes its icon along, shown or not.
  post(listOf({kScreensWindows[0]}, 201));
  EXPECT_TRUE(controller->icons.count(201));
  EXPECT_FALSE(controller->icons.count(202));
}

// --- The guest's configuration ---

TEST_F(CoherenceScreensTest, StartSendsTheWorkAreaWithTheMenuBarReservedAndFollowsTheGuestsRealSize) {
  openSeamless();
  testing::internal::CaptureStderr();
  controller->start();
  auto c = configs();
  ASSERT_EQ(c.size(), 1u);
  // The test screen: 1920 x 1080 points at scale 1 with a 25-point menu bar.
  EXPECT_EQ(c[0].insets, (davoz::CoherenceInsets{0, 25, 0, 0}));
  EXPECT_TRUE(c[0].detectFullscreen);
  EXPECT_TRUE(c[0].screens.empty());
  // Only the presence of the flag is checked, since this test does not set the appearance itself.
  ASSERT_TRUE(c[0].dark.has_value());
  // The guest answers with another size: its lists bring one configuration for that size.
  const int w = 1600, h = 900;
  // The frame of the new size comes before the lists that describe it. The list is then posted
  // twice to show that a repeated size brings no further configuration.
  frameWith(kScreensWindows, w, h);
  post(listOf(kScreensWindows, 201, w, h));
  post(listOf(kScreensWindows, 201, w, h));
  const std::string err = testing::internal::GetCapturedStderr();
  c = configs();
  // One configuration from the start and one for 1600 x 900; the second identical list adds none.
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(controller->screenState.configSentFor, (std::pair<int64_t, int64_t>(w, h)));
  // This is the start's line, hence 1920x1080. The text stops at "koyu=" because the value after
  // it depends on the current appearance.
  EXPECT_NE(err.find("[kesintisiz] çalışma alanı payı l0 t25 r0 b0 (1920x1080) görev çubuğu=false koyu="),
            std::string::npos);
  EXPECT_NE(err.find(" ekran=1 ajan=true\n"), std::string::npos);
}

TEST_F(CoherenceScreensTest, AConfigurationThatCouldNotBeWrittenIsLoggedAsNotSent) {
  sendWrites = false;  // the agent's port is gone
  openSeamless();
  testing::internal::CaptureStderr();
  controller->start();
  const std::string err = testing::internal::GetCapturedStderr();
  // The attempt is recorded even though the write is reported as failed, so this counts tries, not
  // deliveries.
  EXPECT_EQ(configs().size(), 1u);
  EXPECT_NE(err.find("[kesintisiz] çalışma alanı payı l0 t25 r0 b0 (1920x1080)"), std::string::npos) << err;
  EXPECT_NE(err.find(" ekran=1 ajan=false\n"), std::string::npos) << err;
  // The size is noted although the write failed.
  EXPECT_EQ(controller->screenState.configSentFor, (std::pair<int64_t, int64_t>(1920, 1080)));
}

TEST_F(CoherenceScreensTest, TheStartAsksForTheScreensSizeWithTheQualitysDpiAndSetsTheDisplaysPreferredSize) {
  // One start per row: what the agent and quality are, and what the start must then request and
  // tell the display device.
  struct Case {
    int64_t agent;
    davoz::DisplayQuality quality;
    // The scripted answer to the display request, which must also appear in the log line.
    bool sent;  // the guest was asked
    // Worked sizes: quality doubles the points, 1512 x 982 to 3024 x 1964, while the visible
    // height is 982 - 25 = 957 and gives 1914. Balanced gives 2268 x 1473, rounded down to 2264
    // (283 x 8) and 1472. Performance keeps the points as they are.
    DisplayRequest request;
    // The scale in percent, as read from the device's register; 200 stands for backing scale 2.
    int deviceScale;
  };
  // A 1512 x 982 point screen at backing 2 with a 25-point menu bar.
  const Case cases[] = {
      // The whole screen for an agent that takes the work-area insets; no DPI under quality,
      // while the display device still learns the scale.
      {5, davoz::DisplayQuality::quality, true, {3024, 1964, std::nullopt}, 200},
      // An older agent gets the visible frame.
      {4, davoz::DisplayQuality::quality, true, {3024, 1914, std::nullopt}, 200},
      // Balanced: scale 1.5, the width down to a multiple of 8, the height to an even number.
      {5, davoz::DisplayQuality::balanced, true, {2264, 1472, 150}, 150},
      {5, davoz::DisplayQuality::performance, false, {1512, 982, 100}, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.agent) + " " + c.quality.rawValue());
    // Screen, agent version and quality are all set before the session opens, because the start
    // works its request out from them.
    ui::NSScreen::setScreensForTesting({windowtest::testScreen(1512, 982, 2)});
    version = c.agent;
    quality = c.quality;
    displayRequestSent = c.sent;
    displayRequests.clear();
    // A new device for each row, so a size or scale left by the row before cannot satisfy the
    // checks. Its initial 64 x 48 matches no expected size.
    vdisplay = std::make_shared<davoz::VDisplayPCI>(64, 48, false, false, false);
    openSeamless();
    testing::internal::CaptureStderr();
    controller->start();
    const std::string err = testing::internal::GetCapturedStderr();
    // Comparing whole vectors also proves that the start asks exactly once.
    ASSERT_EQ(displayRequests, std::vector<DisplayRequest>{c.request});
    // The device learns the preferred size even when the request to the guest was not sent, as in
    // the performance row.
    EXPECT_EQ(vdisplay->preferredSize(), (std::pair<int, int>(int(c.request.width), int(c.request.height))));
    EXPECT_EQ(vdisplay->barRead(0, davoz::VDisplayPCI::Reg::prefScale, 4), uint64_t(c.deviceScale));
    const std::string line = "[kesintisiz] çözünürlük " + std::to_string(c.request.width) + "x" +
                             std::to_string(c.request.height) + " ajan=" + (c.sent ? "true" : "false") + "\n";
    EXPECT_NE(err.find(line), std::string::npos) << err;
    controller->stop(false, CoherenceController::ExitReason::user);
    // The old controller is destroyed and its queued work drained before the next row replaces the
    // screen and the device.
    controller.reset();
    loop.runUntilIdle();
  }
}

TEST_F(CoherenceScreensTest, WithoutTheAppearanceSwitchTheConfigurationHasNoDarkFlagAndFollowsNoChange) {
  // Two switches are off: the first brings the zero insets checked below, the second the absent
  // dark flag.
  openSeamless({{"HV_COHERENCE_WORKAREA", "0"}, {"HV_COHERENCE_APPEARANCE", "0"}});
  testing::internal::CaptureStderr();
  controller->start();
  // Inverting the current value makes this a real change whatever the appearance was before the
  // test.
  ui::setEffectiveAppearanceDark(!ui::effectiveAppearanceIsDark());
  loop.runUntilIdle();
  const std::string err = testing::internal::GetCapturedStderr();
  auto c = configs();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_FALSE(c[0].dark);
  EXPECT_TRUE(c[0].insets.isZero());
  // A dash in the log stands for a configuration without a dark flag, as distinct from true or
  // false.
  EXPECT_NE(err.find("koyu=- ekran=1"), std::string::npos);
}

TEST_F(CoherenceScreensTest, AnAppearanceChangeSendsANewDarkFlagOnlyWhileActive) {
  openSeamless();
  // Fixed before the start so that the first flag is known and the next call is a real change.
  ui::setEffectiveAppearanceDark(false);
  controller->start();
  ui::setEffectiveAppearanceDark(true);
  loop.runUntilIdle();
  auto c = configs();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].dark, false);
  EXPECT_EQ(c[1].dark, true);
  controller->stop(true, CoherenceController::ExitReason::user);
  // Another real change, from dark to light, but after the stop; the count below must stay at 2.
  ui::setEffectiveAppearanceDark(false);
  loop.runUntilIdle();
  EXPECT_EQ(configs().size(), 2u);
}

// An older agent's display is the size of the visible frame: the panels map onto that frame,
// not onto the whole screen with its menu bar.
TEST_F(CoherenceScreensTest, AnAgentBelowFiveHasItsDisplayMappedOntoTheVisibleFrame) {
  version = 4;
  openSeamless();
  controller->start();
  ASSERT_FALSE(displayRequests.empty());
  // The frame and list below use the size the host itself asked for, as a guest that obeyed the
  // request would.
  const int64_t w = displayRequests.back().width, h = displayRequests.back().height;
  EXPECT_EQ(w, 1920);
  EXPECT_EQ(h, 1054);  // 1055 points of visible frame, rounded down to even
  frameWith(kScreensWindows, int(w), int(h));
  post(listOf(kScreensWindows, 201, int(w), int(h)));
  ASSERT_TRUE(controller->geometry);
  // Mac coordinates start at the bottom left, so the 25 points of menu bar lie above y = 1055 and
  // are left out.
  EXPECT_EQ(controller->geometry->visible, CGRect(0, 0, 1920, 1055));
  // The guest's top-left pixel is the visible frame's top-left point.
  EXPECT_EQ(controller->absolutePointer(CGPoint{0, 1055}), controller->geometry->absolute(0, 0));
  // The guest counts y downwards and the Mac upwards: a top edge 80 below the guest's top lies at
  // 1055 - 80 = 975. Mapped onto the whole screen it would be 1000, under no menu bar allowance.
  const CGRect mac = controller->geometry->macFrame(100, 80, 640, 480);
  EXPECT_EQ(mac.maxY(), 1055 - 80);
}

TEST_F(CoherenceScreensTest, AnAgentBelowFiveGetsNoConfiguration) {
  version = 4;
  openSeamless();
  startWith(kScreensWindows, 201);
  EXPECT_TRUE(configs().empty());
  // No size is noted either, since no configuration was attempted.
  EXPECT_FALSE(controller->screenState.configSentFor);
}

// --- Attention ---

TEST_F(CoherenceScreensTest, AFlashBouncesTheDockAndCountsInTheBadgeUnlessTheUserWorksInThatWindow) {
  // Each row sets whether the app is active and which window flashes while 201 is the key panel.
  // Only the user's own window in an active app is exempt from the bounce and the badge.
  struct Case {
    const char* name;
    bool appActive;
    int64_t flashing;
    int bounces;
    std::string badge;
  };
  const Case cases[] = {
      {"the key panel's own window", true, 201, 0, ""},
      {"another window", true, 202, 1, "1"},
      {"in the background", false, 201, 1, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    openSeamless();
    auto& app = ui::NSApplication::shared();
    app.activate();
    startWith(kScreensWindows, 201);
    controller->windows.at(201)->makeKeyAndOrderFront();
    loop.runUntilIdle();
    if (!c.appActive) app.deactivate();
    // The application object is shared by all rows and its counter keeps running, so the bounces
    // are measured as a difference.
    const int before = app.dockTile().bounceRequests;
    testing::internal::CaptureStderr();
    AgentMessage m{AgentMessage::CohExt{davoz::CoherenceExtMessage{davoz::CoherenceExtMessage::Flash{c.flashing, true}}}};
    notify::NotificationCenter::defaultCenter().post(GuestAgentBridge::integrationMessage, &m);
    loop.runUntilIdle();
    const std::string err = testing::internal::GetCapturedStderr();
    // The log names 201 as the focused panel in every row, the one with the app in the background
    // included.
    EXPECT_NE(err.find("[kesintisiz] dikkat: pencere " + std::to_string(c.flashing) + " yanıp sönüyor (Mac odak=201)\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(app.dockTile().bounceRequests - before, c.bounces);
    EXPECT_EQ(app.dockTile().badgeLabel, c.badge);
    // The window stops flashing once its panel becomes key; the badge goes with it.
    if (c.bounces) {
      // The background row deactivated the app, so it is activated again before any panel is made
      // key.
      app.activate();
      // Another panel becomes key first, so that the flashing one then gains key status anew; in
      // the background row it may already have held it.
      controller->windows.at(c.flashing == 201 ? 202 : 201)->makeKeyAndOrderFront();
      loop.runUntilIdle();
      controller->windows.at(c.flashing)->makeKeyAndOrderFront();
      loop.runUntilIdle();
      EXPECT_TRUE(controller->attention.flashing().empty());
      EXPECT_EQ(app.dockTile().badgeLabel, "");
    }
    controller->stop(false, CoherenceController::ExitReason::user);
    EXPECT_EQ(app.dockTile().badgeLabel, "");
    controller.reset();
    loop.runUntilIdle();
  }
}

TEST_F(CoherenceScreensTest, AFlashingWindowThatLeavesTheListStopsCounting) {
  openSeamless();
  startWith(kScreensWindows, 201);
  // With the app inactive the flash counts whichever panel is key.
  ui::NSApplication::shared().deactivate();
  AgentMessage m{AgentMessage::CohExt{davoz::CoherenceExtMessage{davoz::CoherenceExtMessage::Flash{202, true}}}};
  notify::NotificationCenter::defaultCenter().post(GuestAgentBridge::integrationMessage, &m);
  loop.runUntilIdle();
  EXPECT_EQ(ui::NSApplication::shared().dockTile().badgeLabel, "1");
  // The list without 202 must clear both the set of flashing windows and the badge, with no panel
  // becoming key.
  post(listOf({kScreensWindows[0]}, 201));
  EXPECT_TRUE(controller->attention.flashing().empty());
  EXPECT_EQ(ui::NSApplication::shared().dockTile().badgeLabel, "");
}

// --- Relocation after a screen change ---

TEST_F(CoherenceScreensTest, WindowsOfADisconnectedScreenMoveAndAMaximizedOneIsMaximizedAgain) {
  openSeamless();
  startWith(kScreensWindows, 201);
  // Before: two screens side by side; 202 sat on the right one, maximized. Now only the first.
  auto left = davoz::CoherenceScreen(1, CGRect(0, 0, 1920, 1080), CGRect(0, 0, 1920, 1055), 1);
  // The second screen has no menu bar: its visible frame equals its full frame. It begins at x =
  // 1920, where the first one ends.
  auto right = davoz::CoherenceScreen(2, CGRect(1920, 0, 1920, 1080), CGRect(1920, 0, 1920, 1080), 1);
  auto old = *davoz::CoherenceDisplayLayout::make({left, right});
  // The old guest display spans both screens, 2 x 1920 = 3840 wide.
  auto list = listOf(kScreensWindows, 201, 3840, 1080);
  list.windows[0].state = GuestWindowState::minimized;
  // x = 2100 lies 180 pixels into the right screen, the part that no longer exists in the current
  // geometry.
  list.windows[1].x = 2100;
  list.windows[1].y = 100;
  list.windows[1].state = GuestWindowState::maximized;
  // The state a screen change would leave behind is set directly: the old layout, its geometry,
  // and the windows as they stood then.
  controller->screenState.pendingRelocate = CoherenceController::PendingRelocate{old, old.geometry(3840, 1080), list};
  // Drops the messages of the start, so the commands counted below come from the relocation alone.
  sent.clear();
  testing::internal::CaptureStderr();
  controller->relocateWindows(*controller->geometry);
  const std::string err = testing::internal::GetCapturedStderr();
  auto cmds = commands();
  ASSERT_EQ(cmds.size(), 2u) << "the minimized window stays";
  EXPECT_EQ(cmds[0].id, 202);
  EXPECT_EQ(cmds[0].action, GuestWindowAction::move);
  // The right edge must fit on the remaining display, so the old x of 2100 cannot have been kept.
  EXPECT_LE(*cmds[0].x + *cmds[0].width, kGuestW);
  EXPECT_EQ(cmds[1].action, GuestWindowAction::maximize);
  // The move comes first and puts the window on the remaining screen; the maximize that follows
  // carries no position of its own.
  EXPECT_FALSE(cmds[1].x);
  EXPECT_NE(err.find("[kesintisiz] ekran değişimi: 1 pencere yeniden yerleştirildi\n"), std::string::npos);
  EXPECT_FALSE(controller->screenState.pendingRelocate);
}

TEST_F(CoherenceScreensTest, AResolutionChangeOnOneScreenMovesNothing) {
  openSeamless();
  startWith(kScreensWindows, 201);
  // A real change from 1920 x 1080 to 1600 x 900 on the only screen. Running the loop lets it be
  // noticed and recorded as a pending relocation.
  ui::NSScreen::setScreensForTesting({windowtest::testScreen(1600, 900)});
  loop.runUntilIdle();
  ASSERT_TRUE(controller->screenState.pendingRelocate);
  sent.clear();
  controller->relocateWindows(*controller->geometry);
  EXPECT_TRUE(commands().empty());
  // The pending record is used up even when no window had to move, so it cannot be applied to a
  // later change.
  EXPECT_FALSE(controller->screenState.pendingRelocate);
}

// --- Window commands ---

TEST_F(CoherenceScreensTest, TheDockMenuListsTitledAppWindowsInTheFindersOrder) {
  openSeamless();
  // The titles cover each rule: 9 against 10, upper against lower case, an accented letter, an
  // empty title and a popup.
  std::vector<GuestWin> wins = {
      {1, 0, 0, 100, 100, 0x111111, GuestWindowKind::app, "Belge 10"},
      {2, 0, 0, 100, 100, 0x222222, GuestWindowKind::app, "belge 9"},
      {3, 0, 0, 100, 100, 0x333333, GuestWindowKind::app, ""},
      {4, 0, 0, 100, 100, 0x444444, GuestWindowKind::popup, "Açılır"},
      {5, 0, 0, 100, 100, 0x555555, GuestWindowKind::app, "Adres"},
      {6, 0, 0, 100, 100, 0x666666, GuestWindowKind::app, "Belge 9"},
      {7, 0, 0, 100, 100, 0x777777, GuestWindowKind::app, "Defter"},
      {8, 0, 0, 100, 100, 0x888888, GuestWindowKind::app, "Çizim"},
  };
  EXPECT_TRUE(controller->dockWindows().empty()) << "inactive";
  startWith(wins, 1);
  // Expected by title: Adres, belge 9, Belge 9, Belge 10, Çizim, Defter. Digits compare as
  // numbers, so 9 precedes 10, and case does not separate the two "9" titles. Ids 3 (no title) and
  // 4 (popup) are left out.
  std::vector<int64_t> ids;
  for (auto& w : controller->dockWindows()) ids.push_back(w.id);
  // Ç sorts with C, before D, not after every unaccented letter.
  EXPECT_EQ(ids, (std::vector<int64_t>{5, 2, 6, 1, 8, 7}));
}

TEST_F(CoherenceScreensTest, ADockMenuChoiceOfAMinimizedWindowRestoresFocusesAndRaisesItsPanel) {
  openSeamless();
  startWith(kScreensWindows, 202);
  auto list = listOf(kScreensWindows, 202);
  list.windows[0].state = GuestWindowState::minimized;
  // The copy takes over the minimized state of 201 and gets an id of its own below.
  list.windows.push_back(list.windows[0]);
  list.windows.back().id = 209;  // no panel: minimized windows are not shown
  post(list);
  sent.clear();
  controller->focusWindow(209);
  auto cmds = commands();
  // Restore goes out before focus, both for a window that has no panel to raise.
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0].action, GuestWindowAction::restore);
  EXPECT_EQ(cmds[1].action, GuestWindowAction::focus);
  EXPECT_EQ(cmds[1].id, 209);
  sent.clear();
  controller->focusWindow(202);
  cmds = commands();
  // 202 is not minimized, so no restore is sent; its existing panel is made key instead.
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].action, GuestWindowAction::focus);
  EXPECT_TRUE(controller->windows.at(202)->isKeyWindow());
}

TEST_F(CoherenceScreensTest, ZoomTogglesOnTheLastForegroundPanelWhenTheVMWindowIsKey) {
  openSeamless();
  startWith(kScreensWindows, 202);
  // With the VM window key, no guest panel is, so the command has to fall back on the last one in
  // front, 202.
  parts.controller->win->makeKeyAndOrderFront();
  sent.clear();
  controller->commandActiveWindow(GuestWindowAction::maximize);
  // The guest reports 202 as maximized; that reported state is what turns the second, identical
  // command into a restore.
  auto list = listOf(kScreensWindows, 202);
  list.windows[1].state = GuestWindowState::maximized;
  post(list);
  // Makes the VM window key again, so the second command takes the same fallback as the first.
  parts.controller->win->makeKeyAndOrderFront();
  controller->commandActiveWindow(GuestWindowAction::maximize);
  auto cmds = commands();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0].id, 202);
  EXPECT_EQ(cmds[0].action, GuestWindowAction::maximize);
  EXPECT_EQ(cmds[1].action, GuestWindowAction::restore);
}

TEST_F(CoherenceScreensTest, NewWindowGoesOutOnlyToAgentsOfVersionFive) {
  for (int64_t v : {4, 5}) {
    version = v;
    openSeamless();
    startWith(kScreensWindows, 201);
    sent.clear();
    // Called for both versions alike; the controller itself must hold the message back for version
    // 4.
    controller->openNewWindow(201);
    int newWindows = 0;
    for (auto& m : sent)
      if (auto* e = std::get_if<AgentMessage::CohExt>(&m.value))
        if (auto* n = std::get_if<davoz::CoherenceExtMessage::NewWindow>(&e->message.value)) {
          EXPECT_EQ(n->id, 201);
          ++newWindows;
        }
    EXPECT_EQ(newWindows, v >= 5 ? 1 : 0) << v;
    // Ends this version's session before the loop opens the next.
    controller->stop(false, CoherenceController::ExitReason::user);
    loop.runUntilIdle();
  }
}

}  // namespace
}  // namespace pivla::seamlesstest
