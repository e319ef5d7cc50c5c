// The guest resolution that follows the window, the resume hold, full-screen exits and the
// process-wide display settings.
#include "pivla/control/tests/StderrCapture.h"
#include "pivla/window/DisplaySettings.h"
#include "pivla/window/tests/FakeSeamlessStart.h"
#include "pivla/window/tests/FakeSeamlessWindowMode.h"
#include "pivla/window/tests/FakeWindowAgent.h"
#include "pivla/window/tests/FakeWindowSuspend.h"
#include "pivla/window/tests/WindowTestSupport.h"
#include "platform/notify/NotificationCenter.h"
#include "vmm/display/policies/ViewSettingsKey.h"

namespace pivla::windowtest {
namespace {

using testsupport::StderrCapture;
using Trigger = WindowResolution::Trigger;

using Request = FakeWindowAgent::DisplayRequest;

class WindowResolutionTest : public WindowTest {
 protected:
  void openRecording(base::Environment env = {}) {
    windowHooks.agent = agent;
    open(std::move(env));
  }
  // The window's content made this size by the user, then the end of the live resize.
  void userResize(double w, double h) {
    auto& win = *parts.window;
    const CGRect content = win.contentRectForFrameRect(win.frame());
    win.setFrame(win.frameRectForContentRect(CGRect(content.minX(), content.minY(), w, h)));
    notify::NotificationCenter::defaultCenter().post(ui::NSWindowDidEndLiveResizeNotification, parts.window.get());
  }
  // The guest switches its mode: a frame of the new size.
  void guestShows(int w, int h) {
    deliver(frame(w, h, 10, 20, 30), w, h);
    loop.runUntilIdle();
    ui::NSApplication::shared().pump();
  }
  void settle() {
    loop.runUntilIdle();
    ui::NSApplication::shared().pump();
  }

  std::shared_ptr<FakeWindowAgent> agent = std::make_shared<FakeWindowAgent>();
  // What the agent was asked, and whether its requests go out.
  std::vector<Request>& requests = agent->displayRequests;
  bool& agentUp = agent->displaySent;
};

TEST_F(WindowResolutionTest, ResizesInQuickSuccessionMakeOneRequestForTheViewAfterTheLast) {
  openRecording();
  StderrCapture err;
  const double start = loop.now();
  userResize(1000, 700);
  loop.advance(0.1);
  userResize(1100, 700);
  loop.advance(0.1);
  userResize(1200, 760);
  loop.advance(0.29);
  EXPECT_TRUE(requests.empty());
  loop.advance(0.02);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NEAR(loop.now() - start, 0.51, 0.011);
  auto target = parts.controller->targetMode();
  ASSERT_TRUE(target);
  EXPECT_EQ(requests[0].width, target->width);
  EXPECT_EQ(requests[0].height, target->height);
  // The request follows the last size of the view, not the guest's.
  EXPECT_NE(std::pair(requests[0].width, requests[0].height), std::pair(1280, 800));
  const std::string line = "[autores] " + std::to_string(target->width) + "x" + std::to_string(target->height) +
                           " mod=fit ölçek=1.0 dpi=";
  EXPECT_NE(err.text().find(line), std::string::npos) << err.text();
  EXPECT_NE(err.text().find(" ajan=true\n"), std::string::npos);
}

// A person drags the window's frame: once the size stands still the guest is asked for the size
// the view now has.
TEST_F(WindowResolutionTest, ADragOnTheWindowFrameAsksForTheViewsNewSize) {
  openRecording();
  const CGRect before = parts.window->frame();
  driver.resizeWindow(*parts.window, {before.width() + 200, before.height() + 100});
  settle();
  ASSERT_EQ(parts.window->frame().size, (CGSize{before.width() + 200, before.height() + 100}));
  // The drag ends once the size has stood still; the request follows 0.3 s after that.
  loop.advance(ui::NSWindow::liveResizeQuietSeconds + 0.29);
  EXPECT_TRUE(requests.empty());
  loop.advance(0.02);
  ASSERT_EQ(requests.size(), 1u);
  auto target = parts.controller->targetMode();
  ASSERT_TRUE(target);
  EXPECT_EQ(std::pair(requests[0].width, requests[0].height), std::pair(target->width, target->height));
  EXPECT_NE(std::pair(requests[0].width, requests[0].height), std::pair(1280, 800));
}

TEST_F(WindowResolutionTest, WithoutTheAgentTheLineSaysSoAndNoRequestRepeatsTheGuestSize) {
  agentUp = false;
  openRecording();
  {
    StderrCapture err;
    userResize(1000, 700);
    loop.advance(0.5);
    EXPECT_NE(err.text().find(" ajan=false\n"), std::string::npos) << err.text();
  }
  // The guest now shows what was asked: the same view asks nothing more.
  ASSERT_EQ(requests.size(), 1u);
  guestShows(requests[0].width, requests[0].height);
  requests.clear();
  parts.controller->performAutoResolution();
  EXPECT_TRUE(requests.empty());
}

TEST_F(WindowResolutionTest, OffByEnvironmentNothingIsAskedButTheHoldStillSpeaks) {
  auto suspend = std::make_shared<FakeWindowSuspend>();
  suspend->resumed = true;
  windowHooks.suspend = suspend;
  openRecording({{"HV_AUTORES", "0"}});
  StderrCapture err;
  parts.controller->scheduleAutoResolution(Trigger::agentLogon);
  userResize(1000, 700);
  loop.advance(1);
  EXPECT_TRUE(requests.empty());
  EXPECT_FALSE(parts.controller->resolution->desiredMode());
  const std::string text = err.text();
  EXPECT_NE(text.find("[autores] beklemede (devam; agentLogon): konuk 1280x800 korunuyor\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("[autores] devam beklemesi bitti (userResize)\n"), std::string::npos);
}

TEST_F(WindowResolutionTest, AfterAResumeOnlyTheUserEndsTheHold) {
  auto suspend = std::make_shared<FakeWindowSuspend>();
  suspend->resumed = true;
  windowHooks.suspend = suspend;
  openRecording();
  EXPECT_TRUE(parts.controller->resolution->resumeHoldActive());
  parts.controller->scheduleAutoResolution(Trigger::agentLogon);
  parts.controller->scheduleAutoResolution(Trigger::restoredFullScreen);
  loop.advance(1);
  EXPECT_TRUE(requests.empty());
  EXPECT_TRUE(parts.controller->resolution->resumeHoldActive());
  userResize(1000, 700);
  loop.advance(1);
  EXPECT_FALSE(parts.controller->resolution->resumeHoldActive());
  EXPECT_EQ(requests.size(), 1u);
}

TEST_F(WindowResolutionTest, AResizeDuringAFullScreenTransitionIsIgnored) {
  openRecording();
  parts.controller->resolution->fsTransition = true;
  StderrCapture err;
  userResize(1000, 700);
  loop.advance(1);
  EXPECT_TRUE(requests.empty());
  EXPECT_NE(err.text().find("[autores] tam ekran geçişinde boyut bitişi yok sayıldı\n"), std::string::npos);
}

TEST_F(WindowResolutionTest, LeavingFullScreenKeepsTheOldFrameAndAsksTheOldGuestSizeBack) {
  openRecording();
  guestShows(1024, 768);
  settle();
  const CGRect windowFrame = parts.window->frame();
  parts.controller->setFullScreen(true);
  settle();
  ASSERT_TRUE(parts.controller->isFullScreen());
  EXPECT_EQ(parts.controller->mode, GuestPrefs::ViewMode::full);
  loop.advance(0.5);
  ASSERT_EQ(requests.size(), 1u);  // the full-screen size
  const Request fullSize = requests[0];
  guestShows(fullSize.width, fullSize.height);
  requests.clear();

  StderrCapture err;
  parts.controller->setFullScreen(false);
  settle();
  EXPECT_EQ(parts.controller->mode, GuestPrefs::ViewMode::fit);
  EXPECT_EQ(parts.window->frame(), windowFrame);
  loop.advance(0.5);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(std::pair(requests[0].width, requests[0].height), std::pair(1024, 768));
  EXPECT_NE(err.text().find("kaynak=tam-ekran-öncesi"), std::string::npos) << err.text();
  EXPECT_NE(err.text().find("[tam ekran] çıkış: mod=fit pencere geri "), std::string::npos);
  ASSERT_TRUE(parts.controller->resolution->fsExitHold);

  // The guest answers with the old size: the frame stays and the hold ends.
  guestShows(1024, 768);
  EXPECT_EQ(parts.window->frame(), windowFrame);
  EXPECT_FALSE(parts.controller->resolution->fsExitHold);
}

// Moved to a screen of another scale in full screen, the window asks the guest for the size
// the new scale gives, and says from which scale to which.
TEST_F(WindowResolutionTest, AFullScreenWindowOnANewScaleAsksForTheSizeItGives) {
  openRecording();
  parts.controller->setFullScreen(true);
  settle();
  ASSERT_TRUE(parts.controller->isFullScreen());
  loop.advance(0.5);
  ASSERT_EQ(requests.size(), 1u);
  guestShows(requests[0].width, requests[0].height);
  requests.clear();

  StderrCapture err;
  ui::NSScreen::setScreensForTesting({testScreen(1920, 1080, 2)});
  settle();
  auto target = parts.controller->targetMode();
  ASSERT_TRUE(target);
  ASSERT_NE(std::pair(target->width, target->height), std::pair(parts.view->guestW, parts.view->guestH));
  const std::string line = "[autores] tam ekran backing 1.0→2.0: yeni ekran → " + std::to_string(target->width) +
                           "x" + std::to_string(target->height) + " isteniyor\n";
  EXPECT_NE(err.text().find(line), std::string::npos) << err.text();
  loop.advance(0.5);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(std::pair(requests[0].width, requests[0].height), std::pair(target->width, target->height));
}

// In actual size one guest pixel takes the same share of a screen pixel on every screen: on a
// screen of twice the scale the window takes half the points.
TEST_F(WindowResolutionTest, AnActualSizeWindowFollowsANewScale) {
  openRecording();
  parts.controller->setViewMode(GuestPrefs::ViewMode::actual);
  settle();
  auto contentSize = [&] { return parts.window->contentRectForFrameRect(parts.window->frame()).size; };
  const double chrome = parts.controller->content->chromeHeight();
  const auto quality = parts.controller->displaySettings().quality();
  const double before = quality.guestScale(1), after = quality.guestScale(2);
  ASSERT_NE(before, after);
  EXPECT_DOUBLE_EQ(contentSize().width, parts.view->guestW / before);
  ui::NSScreen::setScreensForTesting({testScreen(1920, 1080, 2)});
  settle();
  EXPECT_DOUBLE_EQ(contentSize().width, parts.view->guestW / after);
  EXPECT_DOUBLE_EQ(contentSize().height, parts.view->guestH / after + chrome);
}

// Counts what the display settings tell the guest.
class CountedGuestEffects final : public GuestEffects {
 public:
  explicit CountedGuestEffects(int& sent) : sent_(sent) {}
  void sendGuestEffects() override { ++sent_; }

 private:
  int& sent_;
};

TEST_F(WindowResolutionTest, ADisplaySettingChangeAsksAtOnceAndTellsTheGuest) {
  ui::NSScreen::setScreensForTesting({testScreen(2560, 1600, 2)});
  int effects = 0;
  // The run's settings, made with what tells the guest, as the runner's session makes its own.
  DisplaySettings run(WindowSettings::fromEnvironment({}, "/home/u").display,
                      std::make_shared<CountedGuestEffects>(effects));
  GuestWindow::Info info;
  info.displaySettings = &run;
  windowHooks.agent = agent;
  open({}, false, info);
  parts.controller->setViewMode(GuestPrefs::ViewMode::actual);
  settle();
  StderrCapture err;
  parts.controller->displaySettings().applyDisplayQuality(davoz::DisplayQuality::performance, std::nullopt);
  // No 0.3 s wait: the request is made in the call.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(effects, 1);
  const std::string text = err.text();
  EXPECT_NE(text.find("[görüntü] kalite=performance efekt-azalt=true\n"), std::string::npos) << text;
  EXPECT_NE(text.find("mod=actual ölçek=1.0"), std::string::npos) << text;
  // Nothing given still logs and tells both.
  parts.controller->displaySettings().applyDisplayQuality(std::nullopt, std::nullopt);
  EXPECT_EQ(effects, 2);
}

// While seamless mode runs the guest's display follows seamless mode's own answers, and an
// automatic seamless start's boot resolution comes before the window's own size; a display-setting
// change in seamless mode is seamless mode's to handle, and the window asks the agent nothing.
TEST_F(WindowResolutionTest, SeamlessModeAndItsStartAnswerForTheGuestsDisplayBeforeTheWindow) {
  auto mode = std::make_shared<FakeSeamlessWindowMode>();
  auto start = std::make_shared<FakeSeamlessStart>();
  windowHooks.seamless = mode;
  windowHooks.seamlessStart = start;
  ui::NSScreen::setScreensForTesting({testScreen(2560, 1600, 2)});
  openRecording();
  parts.controller->setViewMode(GuestPrefs::ViewMode::actual);
  settle();
  auto& resolution = *parts.controller->resolution;
  const auto own = resolution.desiredMode();
  ASSERT_TRUE(own);
  ASSERT_NE(*own, WindowResolution::Size(1024, 768));
  start->boot = std::make_pair(1024, 768);
  EXPECT_EQ(resolution.desiredMode(), WindowResolution::Size(1024, 768));
  mode->isActive = true;
  mode->size = std::make_pair(3840, 2160);
  mode->dpi = 144;
  EXPECT_EQ(resolution.desiredMode(), WindowResolution::Size(3840, 2160));
  EXPECT_EQ(resolution.desiredDpi(), std::optional<int64_t>(144));
  // Without a size of its own the boot resolution still comes first.
  mode->size.reset();
  EXPECT_EQ(resolution.desiredMode(), WindowResolution::Size(1024, 768));
  mode->isActive = false;
  start->boot.reset();
  EXPECT_EQ(resolution.desiredMode(), own);
  mode->isActive = true;
  const size_t asked = requests.size();
  parts.controller->displaySettings().applyDisplayQuality(davoz::DisplayQuality::performance, std::nullopt);
  settle();
  EXPECT_EQ(mode->settingsChanges, 1);
  EXPECT_EQ(requests.size(), asked);
  mode->isActive = false;
  parts.controller->displaySettings().applyDisplayQuality(davoz::DisplayQuality::balanced, std::nullopt);
  EXPECT_EQ(mode->settingsChanges, 1) << "off: the window's own request";
  EXPECT_EQ(requests.size(), asked + 1);
}

TEST_F(WindowResolutionTest, TheFullScreenScaleReachesTheWindowOnlyWhenItChanges) {
  openRecording();
  parts.controller->displaySettings().fullScreenScale();
  StderrCapture err;
  parts.controller->displaySettings().applyFullScreenScale(davoz::FullScreenScale::two);
  parts.controller->displaySettings().applyFullScreenScale(davoz::FullScreenScale::two);
  const std::string text = err.text();
  EXPECT_NE(text.find("[görüntü] tam-ekran-ölçeği=2 (önce auto)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[görüntü] tam-ekran-ölçeği=2 (önce 2)\n"), std::string::npos);
  // Not in full screen: for the next time; said once, for the one change.
  const std::string later = "[autores] tam ekran ölçeği sonraki tam ekranda geçerli (mod=fit)\n";
  ASSERT_NE(text.find(later), std::string::npos);
  EXPECT_EQ(text.find(later, text.find(later) + 1), std::string::npos);
}

// The display part of the window's settings over `env`, as the runner reads them.
WindowSettings::Display displayOf(const base::Environment& env) {
  return WindowSettings::fromEnvironment(env, "/home/u").display;
}

TEST(DisplaySettingsTest, StartValues) {
  struct Case {
    base::Environment env;
    std::optional<std::string> stored;
    davoz::DisplayQuality quality;
    bool effective;
    std::string scaleLine;
  } cases[] = {
      {{{"HV_DISPLAY_QUALITY", " Performans "}}, std::nullopt, davoz::DisplayQuality::performance, true,
       "[görüntü] tam-ekran-ölçeği=auto kaynak=varsayılan\n"},
      {{{"HV_DISPLAY_QUALITY", "balanced"}}, std::nullopt, davoz::DisplayQuality::balanced, false,
       "[görüntü] tam-ekran-ölçeği=auto kaynak=varsayılan\n"},
      {{{"HV_REDUCE_EFFECTS", "evet"}, {"HV_FULLSCREEN_SCALE", "150"}}, "2", davoz::DisplayQuality::quality, true,
       "[görüntü] tam-ekran-ölçeği=1.5 kaynak=env\n"},
      {{{"HV_NAME", "Ofis"}}, "2", davoz::DisplayQuality::quality, false,
       "[görüntü] tam-ekran-ölçeği=2 kaynak=ayar\n"},
  };
  for (const auto& c : cases) {
    UserDefaults::setSharedStore(std::make_shared<defaults::MemoryStore>());
    DisplaySettings settings(displayOf(c.env));
    if (c.stored) {
      UserDefaults::suite(davoz::FullScreenScale::suite)
          ->set(*c.stored, davoz::FullScreenScale::defaultsKey(displayOf(c.env).viewKey));
    }
    EXPECT_EQ(settings.quality(), c.quality);
    EXPECT_EQ(settings.effectiveReduceEffects(), c.effective);
    StderrCapture err;
    settings.fullScreenScale();
    EXPECT_EQ(err.text(), c.scaleLine);
  }
}

// The run's display settings start from the runner's settings, handed over once before the window
// exists; a later hand-over cannot change settings the window already follows.
TEST(DisplaySettingsTest, TheRunnersEnvironmentIsHandedOverOnce) {
  DisplaySettings settings;
  settings.configure(displayOf({{"HV_DISPLAY_QUALITY", "performance"}, {"HV_REDUCE_EFFECTS", "1"}}));
  settings.configure(displayOf({{"HV_DISPLAY_QUALITY", "balanced"}}));
  EXPECT_EQ(settings.quality(), davoz::DisplayQuality::performance);
  EXPECT_TRUE(settings.reduceEffectsFlag());
  // Settings already read keep what they read.
  DisplaySettings read;
  EXPECT_EQ(read.quality(), davoz::DisplayQuality::quality);
  read.configure(displayOf({{"HV_DISPLAY_QUALITY", "performance"}}));
  EXPECT_EQ(read.quality(), davoz::DisplayQuality::quality);
}

// A window given the run's settings follows them, not its own environment.
TEST_F(WindowResolutionTest, TheWindowFollowsTheSettingsItIsGiven) {
  DisplaySettings run(displayOf({{"HV_DISPLAY_QUALITY", "balanced"}}));
  GuestWindow::Info info;
  info.displaySettings = &run;
  open({{"HV_DISPLAY_QUALITY", "performance"}}, false, info);
  EXPECT_EQ(&parts.controller->displaySettings(), &run);
  EXPECT_EQ(parts.controller->displaySettings().quality(), davoz::DisplayQuality::balanced);
}

// Without the run's settings a window reads its own environment.
TEST_F(WindowResolutionTest, AWindowGivenNoSettingsKeepsItsOwn) {
  open({{"HV_DISPLAY_QUALITY", "performance"}});
  EXPECT_EQ(parts.controller->displaySettings().quality(), davoz::DisplayQuality::performance);
}

}  // namespace
}  // namespace pivla::windowtest
