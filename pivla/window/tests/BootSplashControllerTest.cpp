// The boot splash: which evidence takes it away and when, on the virtual clock, with frames
// delivered through the window's frame path.
#include "pivla/window/BootSplashController.h"

#include <filesystem>
#include <thread>

#include "base/testing/ScratchDir.h"
#include "pivla/control/tests/StderrCapture.h"
#include "pivla/window/PreviewWriter.h"
#include "pivla/window/VMOverlayCoordinator.h"
#include "pivla/window/WindowPolicies.h"
#include "pivla/window/tests/WindowTestSupport.h"
#include "platform/graphics/ImageIO.h"
#include "platform/notify/NotificationCenter.h"

namespace pivla::windowtest {
namespace {

using testsupport::StderrCapture;
using Reason = BootSplashController::Reason;

// Frames and surfaces in these tests share this size, and the pixel offsets below use W as the row
// length. The log lines expected in DisplaySurfaces spell it out as 640x400, so a change here has
// to be made there too.
constexpr int W = 640, H = 400;

// The window's settings over `env`, as the runner reads them.
WindowSettings settingsOf(const base::Environment& env) { return WindowSettings::fromEnvironment(env, "/home/u"); }

// Fixture that opens a window, runs one splash over its guest view and notes each ending in
// `hidden`. Time is the loop's virtual clock, so twenty seconds of boot cost no real waiting.
class BootSplashControllerTest : public WindowTest {
 protected:
  // The window has to be open first, because the splash is given its view and its controller's
  // slot. The agent callback reads `agentReady` through `this`, so a test that wants the agent
  // present at the start sets the flag before calling this.
  void start(const base::Environment& env = {}, bool demo = false, PreviewWriter* preview = nullptr) {
    open();
    splash = BootSplashController::start(parts.view, "Ofis", settingsOf(env), demo, preview,
                                         parts.controller->splashSlot(), [this] { return agentReady; });
    // The init-capture takes the handler already on the splash before the assignment replaces it,
    // and the new one passes the reason on. Without that chaining, whatever the old handler does
    // at the end would be lost.
    splash->onHidden = [this, inner = splash->onHidden](Reason r) {
      hidden.push_back({r, loop.now() - started});
      if (inner) inner(r);
    };
    started = loop.now();
  }
  // Frames every 0.1 s for `seconds`, through the window's frame path.
  void frames(const std::vector<uint8_t>& px, double seconds) {
    // The small margin absorbs rounding: ten additions of 0.1 give 0.9999999999999999, which
    // without it would let an eleventh frame into a one-second run.
    for (double t = 0; t < seconds - 1e-9; t += 0.1) {
      // The frame comes first and the clock moves after it, so 1.2 seconds means twelve frames,
      // the last followed by 0.1 s in which timers can still fire.
      deliver(px, W, H);
      loop.advance(0.1);
    }
  }
  static std::vector<uint8_t> black() { return frame(W, H, 0, 0, 0); }
  static std::vector<uint8_t> desktop() { return frame(W, H, 200, 120, 40); }
  // Black with light text in the top-left corner, as firmware prints its messages.
  static std::vector<uint8_t> firmwareText() {
    // 25 rows of 132 pixels are lit, 3300 of 256000 or about 1.3 percent, so the picture is nearly
    // black without being empty.
    auto px = black();
    for (int y = 10; y < 60; y += 2)
      for (int x = 8; x < 140; ++x) std::fill_n(&px[(size_t(y) * W + x) * 4], 3, uint8_t(220));
    return px;
  }

  std::shared_ptr<BootSplashController> splash;
  // Reason and virtual seconds since the start; tests that install their own handler store 0 for
  // the time. More than one entry would mean the splash reported its end twice.
  std::vector<std::pair<Reason, double>> hidden;
  double started = 0;
  bool agentReady = false;  // the guest agent answers
};

TEST_F(BootSplashControllerTest, ABlackStartThenTheDesktopEndsItWithFramesWithinASecond) {
  start();
  EXPECT_EQ(splash->view()->superview(), parts.view);
  EXPECT_EQ(splash->view()->frame(), parts.view->bounds());
  StderrCapture err;
  frames(black(), 20);
  EXPECT_TRUE(hidden.empty());
  frames(desktop(), 1.2);
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_EQ(hidden[0].first, Reason::frames);
  // The desktop first appears at 20.0 s, so the lower bound says that its first frame alone is not
  // enough, and the upper one that the splash leaves about a second later at most.
  EXPECT_GE(hidden[0].second, 20.4);
  EXPECT_LE(hidden[0].second, 21.1);
  EXPECT_TRUE(splash->view()->isDismissed());
  EXPECT_NE(err.text().find("[splash] kalktı: frames ("), std::string::npos);
  EXPECT_FALSE(parts.controller->splashSlot()->get());
}

// A start from an installer onto a blank disk: the splash covers the black window, and the first
// frame with anything on it, however small (the line asking for a key), takes it away at once.
// The full splash waits for a real picture.
TEST_F(BootSplashControllerTest, UntilTheFirstPictureAnyDrawnPixelEndsIt) {
  auto keyPrompt = [] {
    auto px = black();
    // Four grey pixels in one row out of 256000, so a threshold on the lit share of the frame
    // would miss them.
    for (int x = 301; x < 305; ++x) std::fill_n(&px[(size_t(203) * W + x) * 4], 3, uint8_t(170));
    return px;
  };
  for (bool untilFirstPicture : {true, false}) {
    SCOPED_TRACE(untilFirstPicture ? "until the first picture" : "full splash");
    open();
    // Both passes share the fixture, so the ending recorded by the first must not count in the
    // second.
    hidden.clear();
    splash = BootSplashController::start(parts.view, "Ofis", settingsOf({}), false, nullptr,
                                         parts.controller->splashSlot(), {}, untilFirstPicture);
    splash->onHidden = [this, inner = splash->onHidden](Reason r) {
      hidden.push_back({r, 0});
      if (inner) inner(r);
    };
    EXPECT_EQ(splash->view()->superview(), parts.view);
    frames(black(), 3);
    EXPECT_TRUE(hidden.empty()) << "a black window keeps the splash";
    frames(keyPrompt(), 0.2);
    if (untilFirstPicture) {
      ASSERT_EQ(hidden.size(), 1u);
      EXPECT_EQ(hidden[0].first, Reason::frames);
      EXPECT_TRUE(splash->view()->isDismissed());
    } else {
      EXPECT_TRUE(hidden.empty());
    }
    // In the second pass the splash is still showing here; the slot and the fixture's own pointer
    // are both emptied so that neither pass leaves its splash behind.
    parts.controller->splashSlot()->set(nullptr);
    splash.reset();
  }
}

TEST_F(BootSplashControllerTest, AStillPictureIsSampledAgainByTheTimer) {
  start();
  // One frame only, so the further look that ends the splash can come only from time passing.
  deliver(desktop(), W, H);
  loop.advance(1.05);
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_EQ(hidden[0].first, Reason::frames);
}

TEST_F(BootSplashControllerTest, FirmwareTextEndsItAfterTheHoldUnlessConsoleDetectionIsOff) {
  start({{"HV_GUEST_OS", "windows"}});
  frames(firmwareText(), 7.5);
  EXPECT_TRUE(hidden.empty());
  // The text continues from the previous call, so it has been on screen from 0 to 8.7 s by the
  // end; the hold therefore expires between 7.5 and 8.7 s.
  frames(firmwareText(), 1.2);
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_EQ(hidden[0].first, Reason::console);

  hidden.clear();
  parts.controller->splashSlot()->set(nullptr);
  splash = BootSplashController::start(parts.view, "Ofis", settingsOf({{"HV_BOOT_SPLASH_CONSOLE", "off"}}), false,
                                       nullptr, parts.controller->splashSlot());
  splash->onHidden = [this](Reason r) { hidden.push_back({r, 0}); };
  // Fifteen seconds is well past the hold seen above yet short of the default 90 s timeout, so
  // neither ending may appear.
  frames(firmwareText(), 15);
  EXPECT_TRUE(hidden.empty());
}

TEST_F(BootSplashControllerTest, TheAgentEndsItTwoSecondsAfterItsFirstContact) {
  start();
  frames(black(), 3);
  auto& center = notify::NotificationCenter::defaultCenter();
  center.post("pivla.agentConnected");
  frames(black(), 1.5);
  center.post("pivla.agentConnected");  // does not move the deadline
  // Contact at 3.0 s sets the deadline to 5.0 s and this run ends at 5.1 s. Had the second post at
  // 4.5 s restarted the wait, the end would fall at 6.5 s and `hidden` would still be empty.
  frames(black(), 0.6);
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_EQ(hidden[0].first, Reason::agent);
  EXPECT_LE(hidden[0].second, 5.2);
}

TEST_F(BootSplashControllerTest, AnAgentAlreadyConnectedAtTheStartEndsItTwoSecondsLater) {
  agentReady = true;
  start();
  // Cleared straight after the start, which shows that the answer given then is enough and need
  // not stay true for the two seconds.
  agentReady = false;
  frames(black(), 1.9);
  EXPECT_TRUE(hidden.empty());
  frames(black(), 0.6);
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_EQ(hidden[0].first, Reason::agent);
}

TEST_F(BootSplashControllerTest, AKeyEndsItOnceAndLaterKeysChangeNothing) {
  start();
  splash->userDismissed();
  splash->userDismissed();
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_EQ(hidden[0].first, Reason::user);
  frames(desktop(), 1.2);
  EXPECT_EQ(hidden.size(), 1u);
}

// The user's key reaches the splash through the guest view it covers.
TEST_F(BootSplashControllerTest, AKeyPressedOnTheGuestViewEndsIt) {
  start();
  driver.pressKey(0, 0, "a");
  loop.runUntilIdle();
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_EQ(hidden[0].first, Reason::user);
}

TEST_F(BootSplashControllerTest, TheTimeoutCoversAGuestThatShowsNothing) {
  // The setting is raised to the one-second minimum, so the splash is still up at 0.6 s and gone
  // by 1.2 s. No frame is delivered, which leaves the timer to end it.
  start({{"HV_BOOT_SPLASH_TIMEOUT", "0.2"}});
  loop.advance(0.6);
  EXPECT_TRUE(hidden.empty());
  loop.advance(0.6);
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_EQ(hidden[0].first, Reason::timeout);
}

TEST_F(BootSplashControllerTest, FramesBetweenSamplesEndItAtTheTimeoutWithoutATick) {
  // Not installed: no timer ticks, as when the main thread is busy; frames come every 0.1 s.
  auto s = BootSplashController::make("Ofis", settingsOf({{"HV_BOOT_SPLASH_TIMEOUT", "1.2"}}), false, nullptr);
  const auto px = black();
  std::optional<double> endedAt;
  for (double t = 0; t < 2 && !endedAt; t += 0.1) {
    s->observeFrame(px, W, H);
    if (s->reason()) endedAt = t;
    loop.advance(0.1);
  }
  ASSERT_TRUE(endedAt);
  EXPECT_EQ(s->reason(), Reason::timeout);
  // The samples fall at 0, 0.5, 1.0 and 1.5 s: the frame at 1.2 s ended it.
  EXPECT_LT(*endedAt, 1.45);
}

// A surface with content ends the splash at once, whereas a black one only starts the grace
// period, and a later surface ends it once that has run out. With the default of 10 s the second
// surface comes at 10.5 s; with a grace of 0 the first black surface is enough.
TEST_F(BootSplashControllerTest, DisplaySurfaces) {
  struct Case {
    const char* grace;
    uint8_t level;
    double wait;  // before the second surface
    bool endsAtFirst, endsAtSecond;
    const char* line;
  } cases[] = {
      {nullptr, 90, 0, true, true, "[splash] vdisplay yüzeyi 640x400 siyah değil ("},
      {nullptr, 0, 10.5, false, true, "[splash] vdisplay ilk yüzeyi siyah 640x400 ("},
      {"0", 0, 0, true, true, "[splash] vdisplay yüzeyi 640x400 siyah ("},
  };
  for (const auto& c : cases) {
    base::Environment env;
    if (c.grace) env["HV_BOOT_SPLASH_DISPLAY_GRACE"] = c.grace;
    auto s = BootSplashController::make("Ofis", settingsOf(env), false, nullptr);
    surface::IOSurface::Properties props;
    props.width = W;
    props.height = H;
    auto surf = surface::IOSurface::make(props);
    ASSERT_TRUE(surf);
    ASSERT_TRUE(surf->lock(false));
    // Fills whole rows by bytesPerRow, which may exceed W * 4, so padding and the fourth channel
    // get the same level.
    std::fill_n(surf->baseAddress(), size_t(surf->bytesPerRow()) * H, c.level);
    surf->unlock(false);
    StderrCapture err;
    s->observeDisplaySurface(*surf, W, H);
    EXPECT_EQ(s->reason().has_value(), c.endsAtFirst) << c.line;
    loop.advance(c.wait);
    s->observeDisplaySurface(*surf, W, H);
    // Where the first surface already ended it, this also checks that the second leaves the reason
    // as it was.
    EXPECT_EQ(s->reason() == Reason::display, c.endsAtSecond) << c.line;
    EXPECT_NE(err.text().find(c.line), std::string::npos) << err.text();
  }
}

TEST(BootSplashSettingsTest, TimeoutAndGraceFromTheEnvironment) {
  // The same text is read under both settings, which differ in floor and default: "0.2" becomes a
  // timeout of 1 but a grace of 0.2, and "-3" becomes 1 and 0. Text that is not wholly a number,
  // even by one space, falls back to 90 and 10.
  struct Case {
    const char* value;
    double timeout, grace;
  } cases[] = {
      {"0.2", 1, 0.2}, {"45", 45, 45}, {" 5", 90, 10}, {"5 ", 90, 10}, {"abc", 90, 10}, {"-3", 1, 0}, {"", 90, 10},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settingsOf({{"HV_BOOT_SPLASH_TIMEOUT", c.value}}).splash.timeout, c.timeout) << c.value;
    EXPECT_EQ(settingsOf({{"HV_BOOT_SPLASH_DISPLAY_GRACE", c.value}}).splash.displayGrace, c.grace) << c.value;
  }
  EXPECT_EQ(settingsOf({}).splash.timeout, 90);
}

TEST_F(BootSplashControllerTest, ThePreviewWaitsWhileTheSplashShows) {
  base::testing::ScratchDir dir;
  PreviewWriter writer(dir.path() + "/preview.png", 480, 0);
  start({}, false, &writer);
  EXPECT_TRUE(writer.suppressed());
  // Long enough to put a picture on screen but too short for the frames themselves to end the
  // splash, so the key does it.
  frames(desktop(), 0.3);
  splash->userDismissed();
  EXPECT_FALSE(writer.suppressed());
  // No further frame: the picture on screen is written once the splash left.
  for (int i = 0; i < 100 && !std::filesystem::exists(writer.path()); ++i) {
    // Both clocks have to move: advance() runs what waits on the virtual one, and the sleep gives
    // real time to work outside this thread. The loop gives up after about two real seconds.
    loop.advance(0.05);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto written = graphics::CGImageSource::createWithURL(writer.path());
  ASSERT_TRUE(written);
  auto image = written->createImageAtIndex(0);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), PreviewWriter::targetSize(W, H, 480).first);
  // 200 is the first channel of desktop(), which proves the guest's picture was written; the
  // tolerance leaves room for scaling.
  EXPECT_NEAR(image->pixel(10, 10)[0], 200, 2);
}

TEST_F(BootSplashControllerTest, InDemonstrationModeNothingEndsIt) {
  start({}, true);
  frames(desktop(), 2);
  splash->agentConnected();
  // Together with the two seconds above this passes the default 90 s timeout, so picture, agent
  // and timeout have all had their chance.
  loop.advance(100);
  EXPECT_TRUE(hidden.empty());
  EXPECT_FALSE(splash->view()->isDismissed());
}

TEST_F(BootSplashControllerTest, TheCoordinatorMakesTheSplashTheWindowAsksForAndTheFramePathFeedsIt) {
  // The hooks are filled before open(), and the test never starts a splash itself: the one in the
  // slot comes from the coordinator, prompted by showSplash.
  WindowPolicies::install(windowHooks);
  GuestWindow::Info info;
  info.name = "Ofis";
  info.showSplash = true;
  open({}, false, info);
  auto coordinator = VMOverlayCoordinator::attached(parts.controller.get());
  ASSERT_TRUE(coordinator && coordinator->bootSplash);
  EXPECT_TRUE(coordinator->bootSplash->coversStart());
  auto live = parts.controller->splashSlot()->get();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->view()->nameLabel()->stringValue(), "Ofis");
  frames(desktop(), 1.2);
  EXPECT_FALSE(coordinator->bootSplash->coversStart());
  EXPECT_FALSE(parts.controller->splashSlot()->get());
  windowHooks.overlay = {};
}

}  // namespace
}  // namespace pivla::windowtest
