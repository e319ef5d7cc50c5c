// The control pipe's window, display and application commands as the window carries them out.
#include <sys/stat.h>

#include <filesystem>

#include "base/testing/ScratchDir.h"
#include "pivla/control/tests/StderrCapture.h"
#include "pivla/window/DisplaySettings.h"
#include "pivla/window/GuestCursor.h"
#include "pivla/window/PreviewWriter.h"
#include "pivla/window/VMBannerView.h"
#include "pivla/window/VMOverlayCoordinator.h"
#include "pivla/window/GuestWindowControl.h"
#include "pivla/window/tests/FakeWindowAgent.h"
#include "pivla/window/tests/FakeOverlayTools.h"
#include "pivla/window/tests/WindowTestSupport.h"

namespace pivla::windowtest {
namespace {

using testsupport::StderrCapture;

// The control and the window work on the one DisplaySettings object held here, so what a pipe
// command changes can be read back through the controller. settings is declared before control and
// is therefore destroyed after it.
class WindowControlTest : public WindowTest {
 protected:
  WindowControlTest() {
    // false stands for a host without a display, which is why this control reports no screen size.
    // A test that needs one builds its own control.
    control = std::make_unique<GuestWindowControl>(false, settings, *guestCursor);
  }
  // The window shows the settings the pipe changes, as in a run.
  void open() {
    // This open() hides the base class's version, so the tests below get a window tied to settings
    // without passing anything.
    GuestWindow::Info info;
    info.displaySettings = &settings;
    WindowTest::open({}, false, info);
  }
  DisplaySettings settings;
  std::unique_ptr<GuestWindowControl> control;
};

// A tools overlay with a "Gizle" button that hides it, as the tools part draws it.
class ButtonToolsOverlay : public VMToolsOverlay {
 public:
  // The view is set up here and not in its constructor, because the button's target and the weak
  // pointer both need a shared_ptr that already owns the object.
  static std::shared_ptr<ButtonToolsOverlay> make() {
    auto v = std::shared_ptr<ButtonToolsOverlay>(new ButtonToolsOverlay());
    v->init(CGRect(0, 0, 400, 300));
    v->button = ui::NSButton::make("Gizle", "hideTools:");
    v->button->setFrame(CGRect(150, 40, 100, 30));
    v->button->target = v;
    // The view keeps this handler. A shared_ptr captured in it would make the view own itself and
    // never be freed.
    std::weak_ptr<ButtonToolsOverlay> weak = v;
    v->setActionHandler("hideTools:", [weak](ui::NSObject*) {
      if (auto o = weak.lock(); o && o->onHide) o->onHide();
    });
    v->addSubview(v->button);
    // Matches the initial shown = false. From here on setShown changes both together.
    v->setHidden(true);
    return v;
  }
  std::shared_ptr<ui::NSView> hideControl() const override { return button; }
  bool isShown() const override { return shown; }
  // The second argument is ignored: the overlay appears or goes at once, with no animation to wait
  // for.
  void setShown(bool s, bool) override {
    shown = s;
    setHidden(!s);
  }
  std::shared_ptr<ui::NSButton> button;
  bool shown = false;
};

TEST_F(WindowControlTest, ClickHideClicksTheToolsOverlaysButtonOnlyWhileItShows) {
  auto tools = ButtonToolsOverlay::make();
  auto toolsRole = std::make_shared<FakeOverlayTools>(tools);
  // Set before open(), so that the window is built with this tools overlay.
  windowHooks.overlay.tools = toolsRole;
  // A reference to the live counter, so the check after the click sees the new value.
  const int& hiddenByUser = toolsRole->hiddenByUser;
  open();
  ASSERT_TRUE(control);
  EXPECT_EQ(control->clickToolsOverlayHide(), std::nullopt);  // not shown
  VMOverlayCoordinator::attached(parts.controller.get())->setToolsOverlayShown(true);
  driver.settle();
  auto line = control->clickToolsOverlayHide();
  ASSERT_TRUE(line);
  // rfind with position 0 tests for a prefix. What follows the opening bracket is left open.
  EXPECT_EQ(line->rfind("[control] toolsui clickhide: tık gönderildi (", 0), 0u) << *line;
  // The count is read only after the driver has settled and the loop is idle, so that the click
  // has been delivered.
  driver.settle();
  loop.runUntilIdle();
  EXPECT_EQ(hiddenByUser, 1);
  tools->button->setHidden(true);
  EXPECT_EQ(control->clickToolsOverlayHide(), std::nullopt);
}

TEST_F(WindowControlTest, HostScreenPixelsAreTheMainScreenTimesItsScaleWhenADisplayExists) {
  // 1512 × 2 = 3024 and 982 × 2 = 1964, the pixel size expected wherever a display counts as
  // present.
  ui::NSScreen::setScreensForTesting({testScreen(1512, 982, 2)});
  auto sizeWith = [](const base::Environment& env) {
    return GuestWindowControl::hostMainScreenPixelSize(WindowSettings::fromEnvironment(env, "/home/u").hostDisplay);
  };
  // The screen is the same in all these cases and only the environment differs. A DISPLAY with a
  // value or the offscreen platform counts as a display, while an empty DISPLAY counts the same as
  // none.
  EXPECT_EQ(sizeWith({{"DISPLAY", ":0"}}), std::optional(std::pair(3024, 1964)));
  EXPECT_EQ(sizeWith({{"QT_QPA_PLATFORM", "offscreen"}}), std::optional(std::pair(3024, 1964)));
  // Headless: the window system is never asked.
  EXPECT_EQ(sizeWith({{"DISPLAY", ""}}), std::nullopt);
  EXPECT_EQ(sizeWith({}), std::nullopt);
  // The control hook asks with the runner's settings, not the process's environment.
  EXPECT_EQ(control->hostMainScreenPixelSize(), std::nullopt);
  // WAYLAND_DISPLAY on its own is also enough for a display. The fixture's control is replaced
  // because its answer was settled when it was built.
  control = std::make_unique<GuestWindowControl>(
      WindowSettings::fromEnvironment({{"WAYLAND_DISPLAY", "wayland-0"}, {"HV_NAME", "Ofis"}}, "/home/u").hostDisplay,
      settings, *guestCursor);
  EXPECT_EQ(control->hostMainScreenPixelSize(), std::optional(std::pair(3024, 1964)));
}

// open() is left out on purpose: each command must cope with having no window, and the last check
// shows that none of them creates one.
TEST_F(WindowControlTest, WithoutAWindowTheCommandsDoNothing) {
  control->setCaptured(true);
  control->setViewMode("actual");
  control->setContentSize(800, 600);
  EXPECT_FALSE(control->suspendDisplayState());
  EXPECT_TRUE(ui::NSApplication::shared().windows().empty());
}

TEST_F(WindowControlTest, WinsizeSizesTheContentAndCountsAsAUserResize) {
  auto agent = std::make_shared<FakeWindowAgent>();
  const auto& requests = agent->displayRequests;
  windowHooks.agent = agent;
  open();
  control->setContentSize(1000, 700);
  // The frame includes the title bar, so it is turned back into a content rectangle before it is
  // compared with the size asked for.
  const CGRect content = parts.window->contentRectForFrameRect(parts.window->frame());
  EXPECT_EQ(content.size, (CGSize{1000, 700}));
  // The request to the guest does not have to go out at once. Waiting half a second also shows
  // that one resize leads to exactly one request.
  loop.advance(0.5);
  auto target = parts.controller->targetMode();
  ASSERT_TRUE(target);
  ASSERT_EQ(requests.size(), 1u);
  // The guest is asked for the controller's target mode, which need not equal the 1000 × 700 set
  // above.
  EXPECT_EQ(std::make_pair(requests[0].width, requests[0].height), std::make_pair(target->width, target->height));
}

TEST_F(WindowControlTest, ViewModeCaptureAndTheSuspendState) {
  open();
  control->setViewMode("actual");
  EXPECT_EQ(parts.controller->mode, GuestPrefs::ViewMode::actual);
  control->setViewMode("fit");
  EXPECT_EQ(parts.controller->mode, GuestPrefs::ViewMode::fit);
  control->setCaptured(true);
  EXPECT_TRUE(parts.view->captured());
  control->setCaptured(false);
  EXPECT_FALSE(parts.view->captured());

  auto state = control->suspendDisplayState();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->frame, parts.window->frame());
  // fit, because that was the last view mode set above. The state describes the window as it is
  // now.
  EXPECT_EQ(state->mode, davoz::SuspendDisplayState::Mode::fit);
  EXPECT_EQ(state->guestWidth, parts.view->guestW);
  // A window out of sight leaves no state to restore.
  parts.window->orderOut();
  EXPECT_FALSE(control->suspendDisplayState());
}

TEST_F(WindowControlTest, QualityEffectsAndScaleChangeTheRunsSettings) {
  open();
  // Created before the commands, since it has to be in place when they write their lines.
  StderrCapture err;
  control->setDisplayQuality("balanced");
  EXPECT_EQ(parts.controller->displaySettings().quality(), davoz::DisplayQuality::balanced);
  control->setReduceEffects(true);
  // Reducing effects is a setting of its own and must leave the chosen quality alone.
  EXPECT_EQ(parts.controller->displaySettings().quality(), davoz::DisplayQuality::balanced);
  EXPECT_TRUE(parts.controller->displaySettings().effectiveReduceEffects());
  control->setFullScreenScale("1.5");
  EXPECT_EQ(parts.controller->displaySettings().fullScreenScale(), davoz::FullScreenScale::oneAndHalf);
  // Each command logs the resulting state: the quality line still says efekt-azalt=false, and the
  // next says true with the quality unchanged. The scale line also names the value it replaced.
  const std::string text = err.text();
  EXPECT_NE(text.find("[görüntü] kalite=balanced efekt-azalt=false\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[görüntü] kalite=balanced efekt-azalt=true\n"), std::string::npos);
  EXPECT_NE(text.find("[görüntü] tam-ekran-ölçeği=1.5 (önce auto)\n"), std::string::npos);
}

TEST_F(WindowControlTest, ApplicationHideUnhideAndFront) {
  open();
  auto& app = ui::NSApplication::shared();
  control->application("hide");
  EXPECT_TRUE(app.isHidden());
  control->application("unhide");
  EXPECT_FALSE(app.isHidden());
  // Hidden again first, so that the checks show front unhiding the application by itself as well
  // as activating it.
  control->application("hide");
  control->application("front");
  EXPECT_FALSE(app.isHidden());
  EXPECT_TRUE(app.isActive());
  EXPECT_TRUE(parts.window->isVisible());
}

TEST_F(WindowControlTest, CursorReportWithAndWithoutAPicture) {
  open();
  base::testing::ScratchDir dir;
  const std::string path = dir.path() + "/imlec.png";
  // The frame changes are counted since launch.
  EXPECT_EQ(control->cursorReport(std::nullopt),
            "[imleç] tür=- mac=- stil=mac png=false kare=- zamanlayıcı=kapalı ilerleme=" +
                std::to_string(guestCursor->advances()) + " gösterilen=yok");
  // With a path, the report is the same line plus a suffix. Cutting off the length of the plain
  // report leaves only that suffix, here the note that nothing was written.
  EXPECT_EQ(control->cursorReport(path).substr(control->cursorReport(std::nullopt).size()), " (yazılamadı)");
  EXPECT_FALSE(std::filesystem::exists(path));

  // 16 × 16 pixels of 4 bytes make 1024 bytes in rows of 64. Every byte is 0x80, so no colour
  // exceeds its alpha, as premultiplied pixels require.
  std::vector<uint8_t> px(size_t(16) * 16 * 4, 0x80);
  auto image = graphics::CGImage::create(16, 16, 64, graphics::PixelLayout::premultipliedBGRA, px);
  auto& cursor = *guestCursor;
  cursor.setRequested(true);
  cursor.update(true, *encodePNG(*image), 3, 4, "wait");
  const std::string line = control->cursorReport(path);
  EXPECT_EQ(line.rfind("[imleç] tür=wait mac=- stil=mac png=true ", 0), 0u) << line;
  EXPECT_NE(line.find(" gösterilen="), std::string::npos);
  // The 5 is the length of the separator in bytes: two spaces and an arrow that takes three bytes
  // in UTF-8.
  EXPECT_EQ(line.substr(line.size() - path.size() - 5), " → " + path);
  struct stat st;
  // lstat does not follow a symbolic link, so the mode is that of the entry at the path itself.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  // The mask drops the file type bits. What is left must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A kind with a Mac shape names it.
  cursor.update(true, std::nullopt, 0, 0, "ibeam");
  EXPECT_NE(control->cursorReport(std::nullopt).find(" mac=iBeam "), std::string::npos);
}

TEST_F(WindowControlTest, AResumeWarningReplacesTheLastAndClosesWithItsButton) {
  open();
  auto host = VMOverlayCoordinator::attached(parts.controller.get());
  ASSERT_TRUE(host);
  control->showResumeWarning("birinci");
  control->showResumeWarning("ikinci");
  loop.advance(0.5);  // the first fades out
  // Two warnings were shown, so a single banner means that the second replaced the first. The
  // assertion also guards the index below.
  ASSERT_EQ(host->banners().size(), 1u);
  auto banner = std::dynamic_pointer_cast<VMBannerView>(host->banners()[0]);
  ASSERT_TRUE(banner);
  std::shared_ptr<ui::NSButton> close;
  // The banner holds its buttons weakly, so each is locked before use. The close button is
  // recognised by its tooltip.
  for (auto& [weak, action] : banner->actions)
    if (auto b = weak.lock(); b && b->toolTip() == "Kapat") close = b;
  ASSERT_TRUE(close);
  close->performClick();
  // The banner leaves with a fade, so the list is checked only after that has had time to end.
  loop.advance(0.5);
  EXPECT_TRUE(host->banners().empty());
}

}  // namespace
}  // namespace pivla::windowtest
