// The window's demonstration: the painted desktop, the window around it, the capture hint for
// modes it does not know, each scene at its time, the menu it opens and the flickering disk light.
#include "pivla/window/UIDemo.h"

#include <string>
#include <vector>

#include "pivla/window/GuestStatusBar.h"
#include "pivla/window/tests/FakeSeamlessStart.h"
#include "pivla/window/tests/FakeWindowPause.h"
#include "pivla/window/tests/WindowTestSupport.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/ui/Menu.h"

namespace pivla::windowtest {
namespace {

using Lines = std::vector<std::string>;

// The pause scenes as the runner's pause would play them: the pause is told to the coordinator.
class RecordingPauseScenes : public UIDemo::PauseScenes {
 public:
  // Both references point at the fixture's members, so the tests read there what the scenes did.
  RecordingPauseScenes(Lines& calls, FakeWindowPause& pause) : calls_(calls), pause_(pause) {}
  void pause(bool automatic) override {
    // The call is noted and both fields are set before the post, so whoever hears the notification
    // already finds the new pause state.
    calls_.push_back(std::string("pause ") + (automatic ? "auto" : "user"));
    pause_.isPaused = true;
    pause_.automatic = automatic;
    notify::NotificationCenter::defaultCenter().post("pivla.guestPauseChanged");
  }
  // Shutdown is only noted and leaves the pause state as it was.
  void shutdown() override { calls_.push_back("shutdown"); }

 private:
  Lines& calls_;
  FakeWindowPause& pause_;
};

class RecordingSeamlessScenes : public UIDemo::SeamlessScenes {
 public:
  explicit RecordingSeamlessScenes(Lines& calls) : calls_(calls) {}
  void startIndicator(const std::string& text) override { calls_.push_back("indicator " + text); }
  // The banner kind is logged by name, and a value other than missing or outdated is logged as
  // repeated.
  void startBanner(UIDemo::SeamlessBanner b) override {
    calls_.push_back(std::string("banner ") + (b == UIDemo::SeamlessBanner::missing    ? "missing"
                                               : b == UIDemo::SeamlessBanner::outdated ? "outdated"
                                                                                       : "repeated"));
  }
  // The logged word is the one that follows "cohfail-" in the mode, so cohfail-timeout gives
  // "failure timeout".
  void failure(davoz::CoherenceFailure f) override { calls_.push_back("failure " + f.rawValue()); }
  // Pages arrive counted from zero, so the mode cohintro-3 is logged as "intro 2".
  void intro(int64_t page) override { calls_.push_back("intro " + std::to_string(page)); }

 private:
  Lines& calls_;
};

// Starts the demonstration with recording scenes in place of the runner's. A test calls start(),
// moves the loop's clock past a scene's delay and then reads calls, pause or the window's own
// views.
class DemoTest : public WindowTest {
 protected:
  DemoTest() {
    // The pause the scenes drive, seen by the overlay coordinator as the runner's would be.
    windowHooks.pause = &pause;
  }

  void start(const std::string& mode, base::Environment env = {}) {
    // emplace() keeps a list file the test has chosen itself, while the assignment below always
    // makes the variable agree with the mode.
    env.emplace("KELTO_SENDKEYS_FILE", scratch / "sendkeys.json");
    env["HV_UI_DEMO"] = mode;
    demo = UIDemo::start(mode, WindowSettings::fromEnvironment(env, "/home/u"),
                         std::make_shared<RecordingPauseScenes>(calls, pause),
                         std::make_shared<RecordingSeamlessScenes>(calls),
                         std::make_shared<FakeRunExit>(exits), nullptr, &windowHooks);
    // Runs what is due at once without moving the clock, so a scene with a delay has not come yet
    // when start() returns.
    loop.runUntilIdle();
  }
  // Looked up through demo at each call, because another start() replaces the controller and its
  // bar.
  std::shared_ptr<GuestStatusBar> bar() const { return demo->controller->content->bar; }

  std::shared_ptr<UIDemo> demo;
  Lines calls;
  FakeWindowPause pause;
  bool &paused = pause.isPaused, &automatic = pause.automatic;
};

// The bitmap's pixel as {red, green, blue}, x from the left and y from the bottom edge.
std::array<int, 3> rgbAt(const graphics::CGImage& image, int x, int yFromBottom) {
  // Blue, green, red, ignored; row 0 is the top.
  const size_t at = size_t(image.height() - 1 - yFromBottom) * image.bytesPerRow() + size_t(x) * 4;
  // In the 800-row desktop, 24 from the bottom is row 800 - 1 - 24 = 775. Rows are stepped by
  // bytesPerRow, so padding at their ends cannot shift the sample.
  auto px = image.pixels();
  return {px[at + 2], px[at + 1], px[at]};
}

TEST(UIDemoDesktop, ABlueDesktopWithATaskBarAndFiveIconsAlongTheBottom) {
  auto image = UIDemo::paintDemoDesktop(1280, 800);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->width(), 1280);
  ASSERT_EQ(image->height(), 800);
  // The wanted colour is given from 0 to 1 and may be off by 8 of 255 levels: 0.45 is 114.75, so
  // 107 to 122 pass.
  auto near = [](std::array<int, 3> got, std::array<double, 3> want) {
    for (int i = 0; i < 3; ++i)
      if (std::abs(got[i] - want[i] * 255) > 8) return false;
    return true;
  };
  // The gradient runs from dark navy at the lower left to a lighter blue at the upper right.
  auto lowerLeft = rgbAt(*image, 2, 60), upperRight = rgbAt(*image, 1277, 797);
  EXPECT_LT(lowerLeft[2], upperRight[2]);
  EXPECT_LT(lowerLeft[1], upperRight[1]);
  EXPECT_GT(upperRight[2], upperRight[0]);
  // The glow lies above the middle.
  EXPECT_GT(rgbAt(*image, 640, 430)[1], rgbAt(*image, 100, 430)[1]);
  // The five icons on the bar, 46 points apart, and the bar between them.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    // The samples run from x = 544 for the first icon to 728 for the last, each 14 points in from
    // 530 + 46 * i.
    EXPECT_TRUE(near(rgbAt(*image, 640 + i * 46 - 110 + 14, 24), {0.15, 0.45, 0.85}));
    EXPECT_GT(rgbAt(*image, 640 + i * 46 - 110 + 37, 24)[0], 180);  // the light bar
  }
  // Heights 47 and 49 lie on either side of the bar's top edge, so a bar of another height fails
  // one of the two checks.
  EXPECT_GT(rgbAt(*image, 5, 47)[0], 180);
  EXPECT_LT(rgbAt(*image, 5, 49)[0], 120);  // above the bar: the desktop again
  // A size without any width yields no image at all.
  EXPECT_EQ(UIDemo::paintDemoDesktop(0, 800), nullptr);
}

TEST(UIDemoModes, KnownModesAndIntroductionPages) {
  for (const char* m : {"paused", "autopaused", "starting", "shutdown", "banner", "autobanner", "bootsplash",
                        "cohstart", "cohstart-logon", "cohbanner", "cohbanner-missing", "cohrepeat",
                        "cohfail-toolsMissing", "cohfail-timeout", "cohfail-agentLost"})
    EXPECT_TRUE(UIDemo::isKnownMode(m)) << m;
  // Names are compared with their case, and a failure name has to be one that exists. The
  // introduction is not among these modes; introPage() recognises it below.
  for (const char* m : {"", "toolbar", "gpu3d-dwm", "Paused", "cohfail-", "cohfail-bogus", "cohintro"})
    EXPECT_FALSE(UIDemo::isKnownMode(m)) << m;
  // The twelve are the plain names tried above, which leaves eleven for the "cohfail-" modes.
  EXPECT_EQ(UIDemo::knownModes().size(), 12u + 11u);

  // The mode counts pages from one and the result from zero. A suffix that is not wholly a number,
  // such as 3a, gives the first page, and 12 gives 11 without an upper limit here. Only a mode of
  // another kind gives no page.
  struct Case {
    const char* mode;
    std::optional<int64_t> page;
  } cases[] = {{"cohintro", 0},   {"cohintro-3", 2}, {"cohintro-1", 0},  {"cohintro-x", 0},
               {"cohintro-", 0},  {"cohintro-12", 11}, {"cohintro-3a", 0}, {"paused", std::nullopt},
               {"intro-3", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(UIDemo::introPage(c.mode), c.page) << c.mode;
}

TEST_F(DemoTest, TheWindowShowsTheDesktopUnderTheNameWithTheDemoISO) {
  start("paused", {{"HV_NAME", ""}});
  EXPECT_EQ(demo->controller->info.name, "Windows 11");
  EXPECT_EQ(ui::NSApplication::shared().applicationName, "Windows 11");
  EXPECT_TRUE(demo->window->isVisible());
  EXPECT_TRUE(demo->window->isKeyWindow());
  // The size is that of the content, so the frame's title bar is not counted in the 600.
  EXPECT_EQ(demo->window->contentRectForFrameRect(demo->window->frame()).size, (CGSize{960, 600}));
  auto shown = demo->view->screen->currentImage();
  ASSERT_TRUE(shown);
  // The picture is larger than the content but has the same proportions: 960 / 1280 and 600 / 800
  // are both 0.75.
  EXPECT_EQ(shown->width(), 1280);
  EXPECT_EQ(shown->height(), 800);
  // The CD/DVD item has the demonstration's ISO to show.
  bar()->cd->showMenu();
  ASSERT_TRUE(bar()->cd->lastMenu);
  bool found = false;
  for (auto& item : bar()->cd->lastMenu->items())
    found = found || item->title.find("Win11_24H2_Turkish_Arm64.iso") != std::string::npos;
  EXPECT_TRUE(found);
  // The on-exit action ends the run with the status it is given.
  demo->controller->info.exit->exit(3);
  // The fake exit only notes the status, so the test goes on after the run has "ended".
  EXPECT_EQ(exits, (std::vector<int32_t>{3}));

  start("paused", {{"HV_NAME", "Ofis"}});
  EXPECT_EQ(demo->controller->info.name, "Ofis");
}

TEST_F(DemoTest, AnAutomaticSeamlessStartKeepsTheWindowHiddenAsInARun) {
  auto seamlessStart = std::make_shared<FakeSeamlessStart>();
  // A reference, so the checks below read the current count and not the one from before the first
  // start.
  const int& installs = seamlessStart->installs;
  // This check runs inside the installation, at each start, because afterwards it could not be
  // told which came first, the installing or the showing.
  seamlessStart->onInstall = [](const std::shared_ptr<GuestWindowController>& c) {
    EXPECT_FALSE(c->win->isVisible()) << "installed before the window may show";
  };
  seamlessStart->isPending = true;
  // One fake fills both hooks, so the pending state and the installer belong to the same start.
  windowHooks.seamlessStart = seamlessStart;
  windowHooks.seamlessStartInstaller = seamlessStart;
  start("cohstart");
  EXPECT_EQ(installs, 1);
  EXPECT_FALSE(demo->window->isVisible()) << "the start reveals it later";
  EXPECT_EQ(demo->window->contentRectForFrameRect(demo->window->frame()).size, (CGSize{960, 600}));

  // Without a pending start the window comes forward at once.
  seamlessStart->isPending = false;
  start("paused");
  // The installer is called at each start, whether or not a seamless start is pending.
  EXPECT_EQ(installs, 2);
  EXPECT_TRUE(demo->window->isVisible());
}

TEST_F(DemoTest, TheCaptureHintComesForModesTheDemonstrationDoesNotKnow) {
  // The hint is not simply the opposite of isKnownMode(): cohfail-bogus is no known mode and still
  // gets no hint. Of the modes that do get it, only toolbar keeps it up.
  struct Case {
    const char* mode;
    bool shown;  // at 0.3 s
    bool stays;  // still up after 4 s
  } cases[] = {
      {"toolbar", true, true},       {"gpu3d-dwm", true, false},       {"nothing-like-it", true, false},
      {"paused", false, false},      {"cohintro-3", false, false},     {"cohfail-timeout", false, false},
      {"cohfail-bogus", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    start(c.mode);
    auto toast = demo->controller->toast;
    // The clock stands at 0.25 s here, just before the hint is due, and at 0.35 s after the next
    // step.
    loop.advance(0.25);
    EXPECT_FALSE(toast->isShown());
    loop.advance(0.1);
    loop.advance(0.3);  // the fade in
    EXPECT_EQ(toast->isShown(), c.shown);
    if (c.shown) {
      EXPECT_EQ(toast->text(), "Bırakmak için");
      EXPECT_EQ(toast->symbol(), "cursorarrow.rays");
      EXPECT_EQ(toast->keys(), (Lines{"⌃", "⌥"}));
    }
    // This brings the clock to 4.65 s, long enough for a hint that does not stay to have gone.
    loop.advance(4);
    EXPECT_EQ(toast->isShown(), c.stays);
    // The window is put away before the next case opens its own.
    for (auto& w : ui::NSWindow::allWindows()) w->orderOut();
  }
}

TEST_F(DemoTest, EachSceneComesAfterItsDelay) {
  // An empty list means that the mode asks nothing of either recorder, though it may still show
  // something through another part of the window.
  struct Case {
    const char* mode;
    Lines calls;
  } cases[] = {
      {"paused", {"pause user"}},
      {"autopaused", {"pause auto"}},
      {"shutdown", {"shutdown"}},
      {"cohstart", {"indicator Windows başlatılıyor…"}},
      {"cohstart-logon", {"indicator Kesintisiz Mod açılıyor…"}},
      {"cohbanner", {"banner outdated"}},
      {"cohbanner-missing", {"banner missing"}},
      {"cohrepeat", {"banner repeated"}},
      {"cohfail-timeout", {"failure timeout"}},
      {"cohfail-noSession", {"failure noSession"}},
      {"cohfail-bogus", {}},
      {"banner", {}},
      {"bootsplash", {}},
      {"toolbar", {}},
      {"cohintro", {"intro 0"}},
      {"cohintro-3", {"intro 2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // The recorders append to one list across all cases, so it has to be emptied before each
    // start.
    calls.clear();
    start(c.mode);
    // Nothing may have come at 0.35 s and the scene must be there at 0.55 s, which brackets its
    // delay from both sides.
    loop.advance(0.35);
    EXPECT_TRUE(calls.empty());
    loop.advance(0.2);
    EXPECT_EQ(calls, c.calls);
    loop.advance(3);
    EXPECT_EQ(calls, c.calls);  // once
    for (auto& w : ui::NSWindow::allWindows()) w->orderOut();
  }
}

TEST_F(DemoTest, PausedPutsTheOverlayUpWithItsExplanation) {
  start("autopaused", {{"HV_NAME", "Ofis"}});
  auto overlay = demo->controller->pausedOverlay;
  ASSERT_TRUE(overlay);
  EXPECT_FALSE(overlay->isShown());
  // The scene's pause reaches the overlay only through the posted notification and the overlay
  // coordinator.
  loop.advance(0.5);
  EXPECT_TRUE(overlay->isShown());
  EXPECT_EQ(demo->window->subtitle(), "Duraklatıldı");
  // This wording belongs to an automatic pause and names the guest from HV_NAME.
  EXPECT_EQ(overlay->detailLabel->stringValue(),
            "“Ofis” kullanılmadığında kaynak tasarrufu için otomatik duraklatılır");
}

// Neither mode goes through the recorders: the results are read from the coordinator's own views.
TEST_F(DemoTest, StartingAndAutoBannerAreTheOverlayCoordinatorsOwn) {
  start("starting", {{"HV_AGENT", "0"}});
  auto overlays = demo->controller->overlays;
  EXPECT_FALSE(overlays->hud->isShown());
  loop.advance(0.5);
  EXPECT_TRUE(overlays->hud->isShown());
  EXPECT_EQ(overlays->hud->label->stringValue(), "Başlatılıyor…");
  for (auto& w : ui::NSWindow::allWindows()) w->orderOut();

  start("autobanner");
  // The second start made a new controller, so its coordinator has to be fetched again.
  overlays = demo->controller->overlays;
  EXPECT_TRUE(overlays->banners().empty());
  loop.advance(0.5);
  ASSERT_TRUE(overlays->autoPauseBanner);
  // Comparing the whole list also proves that no other banner came up beside it.
  EXPECT_EQ(overlays->banners(), (std::vector<std::shared_ptr<ui::NSView>>{overlays->autoPauseBanner}));
}

TEST_F(DemoTest, TheDiskLightFlickersWithoutAGuest) {
  start("paused");
  ASSERT_FALSE(bar()->isHidden());
  // Lit well past the 0.35 s a single change keeps it lit.
  loop.advance(1.5);
  EXPECT_TRUE(bar()->disk->lit());
  EXPECT_FALSE(bar()->net->lit());  // only the disk is made to flicker
  // With the timer stopped, the second that follows outlasts the 0.35 s a change keeps the light
  // on. The light going out shows that the timer alone kept it lit.
  demo->activityTimer->invalidate();
  loop.advance(1);
  EXPECT_FALSE(bar()->disk->lit());
}

// Notes which menus opened.
class OpenRecorder : public ui::NSMenuDelegate {
 public:
  // Titles are collected in order, so a menu that opened twice would show up twice.
  void menuWillOpen(ui::NSMenu& menu) override { opened.push_back(menu.title); }
  Lines opened;
};

TEST_F(DemoTest, TheDemoMenuOpensAStatusItemsMenuOrAMainMenuPath) {
  // The number is an index into the status items. One past the last and a negative one open
  // nothing and do no harm.
  struct Case {
    const char* value;
    int statusItem;  // whose menu opens, -1 for none
  } statusCases[] = {{"status:0", 0}, {"status:2", 2}, {"status:4", 4}, {"status:5", -1}, {"status:-1", -1}};
  for (const auto& c : statusCases) {
    SCOPED_TRACE(c.value);
    start("toolbar", {{"HV_UI_DEMO_MENU", c.value}});
    std::vector<std::shared_ptr<StatusDeviceItem>> items;
    // The items are gathered from the window's view tree, and their order here is what gives the
    // numbers in "status:" their meaning.
    UIDemo::collectStatusItems(*demo->window->contentView(), items);
    ASSERT_EQ(items, (std::vector<std::shared_ptr<StatusDeviceItem>>{bar()->disk, bar()->net, bar()->cd,
                                                                     bar()->shared, bar()->clip}));
    // No menu may be open at 1.4 s, and the chosen one must be at 1.6 s.
    loop.advance(1.4);
    for (auto& item : items) EXPECT_FALSE(item->lastMenu);
    loop.advance(0.2);
    // Each item is checked, so a wrong menu opening fails as well. An expected -1 equals no index
    // and demands that all stay closed.
    for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i]->lastMenu != nullptr, int(i) == c.statusItem) << i;
    for (auto& w : ui::NSWindow::allWindows()) w->orderOut();
  }

  // Steps of a path are separated by ">", and one at either end changes nothing. If a later step
  // is missing, the menu already found is not opened either.
  struct PathCase {
    const char* value;
    bool opens;
  } pathCases[] = {{"Görünüm", true}, {">Görünüm>", true}, {"Görünüm>Yok", false}, {"Yok", false},
                   {"status:x", false}};
  for (const auto& c : pathCases) {
    SCOPED_TRACE(c.value);
    start("toolbar", {{"HV_UI_DEMO_MENU", c.value}});
    auto recorder = std::make_shared<OpenRecorder>();
    auto viewMenu = ui::NSApplication::shared().mainMenu()->itemWithTitle("Görünüm")->submenu();
    ASSERT_TRUE(viewMenu);
    // The recorder is attached after the start but well before the menu's delay has passed, so it
    // hears the opening.
    viewMenu->delegate = recorder;
    loop.advance(1.6);
    ui::NSApplication::shared().pump();
    // The recorder listens to this one menu, so a path that fails must leave its list empty.
    EXPECT_EQ(recorder->opened, c.opens ? Lines{viewMenu->title} : Lines{});
    for (auto& w : ui::NSWindow::allWindows()) w->orderOut();
  }
}

}  // namespace
}  // namespace pivla::windowtest
