// Seamless mode over several host screens: the guest display laid out over their union, the
// split test modes, and guest windows moved onto the remaining screens when one goes away.
#include "pivla/seamless/tests/SeamlessTestSupport.h"
#include "platform/ui/Application.h"
#include "vmm/display/vdisplay/VDisplayPresenter.h"

namespace pivla::seamlesstest {
namespace {

using davoz::GuestWindowAction;
using davoz::GuestWindowState;

using Size = std::pair<int64_t, int64_t>;

ui::NSScreen screenAt(uint32_t id, double x, double w, double h, double backing = 1) {
  auto s = windowtest::testScreen(w, h, backing);
  s.frame = CGRect(x, 0, w, h);
  s.visibleFrame = CGRect(x, 0, w, h - 25);
  s.displayID = id;
  return s;
}

class CoherenceMultiScreenTest : public SeamlessTest {
 protected:
  // A guest that lays out screens, over the paravirtual display.
  void openMulti(std::map<std::string, std::string> env = {}) {
    open({}, true);
    presenter = std::make_shared<davoz::VDisplayPresenter>(false);
    fakeDisplay.scaleIsBacking = true;
    fakeDisplay.shown = presenter;
    controller = CoherenceController::make(parts.controller,
                                           coherenceParts(WindowSettings::fromEnvironment(env, "/home/test")));
    controller->guestHasScreensCapability = true;
  }
  // The guest display sizes asked for, in order.
  std::vector<std::pair<int64_t, int64_t>> requested() const {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (auto& r : displayRequests) out.emplace_back(r.width, r.height);
    return out;
  }
  std::shared_ptr<davoz::VDisplayPresenter> presenter;
};

TEST_F(CoherenceMultiScreenTest, TwoScreensMakeOneWideGuestDisplayAndLosingOneMovesItsWindowsBack) {
  ui::NSScreen::setScreensForTesting({screenAt(1, 0, 1920, 1080), screenAt(2, 1920, 1920, 1080)});
  openMulti();
  testing::internal::CaptureStderr();
  controller->start();
  std::vector<GuestWin> wins = {
      {401, 100, 80, 640, 480, 0xff0000, GuestWindowKind::app, "Not Defteri"},
      {402, 2100, 100, 900, 700, 0x00ff00, GuestWindowKind::app, "Boya"},
  };
  frameWith(wins, 3840, 1080);
  auto list = listOf(wins, 401, 3840, 1080);
  list.windows[1].state = GuestWindowState::maximized;
  post(list);
  loop.advance(0.5);
  ASSERT_TRUE(controller->screenState.layout);
  EXPECT_TRUE(controller->screenState.layout->isMulti());
  ASSERT_FALSE(requested().empty());
  EXPECT_EQ(requested().back(), Size(3840, 1080));
  // The second window lies on the second screen, at its guest place.
  EXPECT_EQ(controller->windows.at(402)->frame().minX(), 2100);

  // The second screen goes away: the guest display is asked for one screen's size, and once it
  // has it the window on the lost screen is moved onto the first and maximized again there.
  sent.clear();
  ui::NSScreen::setScreensForTesting({screenAt(1, 0, 1920, 1080)});
  loop.runUntilIdle();
  EXPECT_EQ(requested().back(), Size(1920, 1080));
  EXPECT_TRUE(commands().empty()) << "nothing moves before the guest display has the new size";
  frameWith(wins);
  post(listOf(wins, 401));
  loop.runUntilIdle();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[kesintisiz] ekran düzeni: #1 0,0 1920x1080@1x | #2 1920,0 1920x1080@1x → konuk 3840x1080\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[kesintisiz] ekran düzeni: tek ekran\n"), std::string::npos) << err;
  auto cmds = commands();
  ASSERT_EQ(cmds.size(), 2u) << err;
  EXPECT_EQ(cmds[0].id, 402);
  EXPECT_EQ(cmds[0].action, GuestWindowAction::move);
  EXPECT_LE(*cmds[0].x + *cmds[0].width, 1920);
  EXPECT_EQ(cmds[1].action, GuestWindowAction::maximize);
}

TEST_F(CoherenceMultiScreenTest, TheScreensModeDecidesWhichHostScreensTakePart) {
  struct Case {
    const char* mode;
    bool twoScreens;           // a second real screen is attached
    std::vector<std::string> expected;  // the screens as the layout line writes them
  };
  const Case cases[] = {
      // A 3024 x 1964 pixel screen of 1512 x 982 points, split into halves of 756 points.
      {"split", false, {"#10 0,0 756x982@2x", "#80000010 756,0 756x982@2x"}},
      {"split3", false, {"#10 0,0 756x982@2x", "#80000010 756,0 756x982@1x"}},
      // The command takes the word as typed: "Split" is not a split mode.
      {"Split", false, {"#10 0,0 1512x982@2x"}},
      {"off", true, {"#10 0,0 1512x982@2x"}},
      {"auto", true, {"#10 0,0 1512x982@2x", "#11 1512,0 1512x982@2x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    std::vector<ui::NSScreen> screens = {screenAt(0x10, 0, 1512, 982, 2)};
    if (c.twoScreens) screens.push_back(screenAt(0x11, 1512, 1512, 982, 2));
    ui::NSScreen::setScreensForTesting(screens);
    openMulti();
    startWith({{401, 100, 80, 640, 480, 0xff0000}}, 401);
    testing::internal::CaptureStderr();
    CoherenceTestCommands(controller).testCommand({"screens", c.mode});
    loop.runUntilIdle();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(std::string("[coh-test] ekranlar: ") + c.mode + "\n"), std::string::npos) << err;
    ASSERT_TRUE(controller->screenState.layout);
    std::vector<std::string> got;
    const std::string text = CoherenceController::layoutText(*controller->screenState.layout);
    for (size_t at = 0, end; at < text.size(); at = end + 3) {
      end = text.find(" | ", at);
      if (end == std::string::npos) end = text.find(" → ", at);
      got.push_back(text.substr(at, end - at));
      if (text.compare(end, 3, " | ") != 0) break;
    }
    EXPECT_EQ(got, c.expected) << text;
    EXPECT_EQ(controller->multiScreenAllowed(), std::string(c.mode) != "off");
    controller->stop(false, CoherenceController::ExitReason::user);
    controller.reset();
    loop.runUntilIdle();
  }
}

// The runner's environment gives the mode, in any case.
TEST_F(CoherenceMultiScreenTest, TheScreensModeComesFromTheRunnersEnvironment) {
  ui::NSScreen::setScreensForTesting({screenAt(0x10, 0, 1512, 982, 2)});
  openMulti({{"HV_COHERENCE_SCREENS", "SPLIT"}});
  EXPECT_EQ(controller->screenState.screensMode, "split");
  startWith({{401, 100, 80, 640, 480, 0xff0000}}, 401);
  ASSERT_TRUE(controller->screenState.layout);
  EXPECT_EQ(CoherenceController::layoutText(*controller->screenState.layout).rfind("#10 0,0 756x982@2x | #80000010 756,0 756x982@2x", 0),
            0u)
      << CoherenceController::layoutText(*controller->screenState.layout);
}

}  // namespace
}  // namespace pivla::seamlesstest
