// The on-screen walk of the runner's window, on a real X display (Xvfb with a window manager) of
// a desktop's and of a laptop's size, in one process each: the window's demonstration in every
// mode it knows (paused and automatically paused overlays, starting and shutting down, the
// banners, the boot splash, the seamless start, banners and failures) and every page of the
// seamless introduction, each walked view by view with its toolbar and status bar: everything
// the window means to show must be seen whole.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "platform/testkit/OnRealDisplay.h"
#include "platform/testkit/ViewWalk.h"

#include <optional>

#include "base/testing/ScratchDir.h"
#include "pivla/WindowRoles.h"
#include "pivla/UEFIWindow.h"
#include "pivla/seamless/SeamlessHooks.h"
#include "pivla/seamless/start/CoherenceAutoStart.h"
#include "pivla/seamless/start/CoherenceIntroController.h"
#include "pivla/session/RunnerSession.h"
#include "pivla/tests/SessionTestSupport.h"
#include "pivla/window/UIDemo.h"
#include "pivla/window/tests/WindowTestSupport.h"

namespace pivla_walk {

using namespace std::chrono_literals;
using pivla::UIDemo;

template <int W, int H>
class RunnerWalk : public testkit::OnRealDisplay<W, H>, public pivla::windowtest::WindowTest {
 protected:

  void walkAll(const std::string& what) {
    for (int i = 0; i < 8; ++i) {
      loop.runUntilIdle();
      ui::NSApplication::shared().pump();
      std::this_thread::sleep_for(25ms);
    }
    const size_t empties = walk_.empty.size();
    testkit::walkShownWindows(what, walk_);
    EXPECT_EQ(walk_.empty.size(), empties) << "no window, or one that draws nothing: " << walk_.empty.back();
  }

  void walkEverything() {
    ASSERT_TRUE(this->started_) << this->why_;
    ui::NSScreen::setScreensForTesting({});
    ASSERT_FALSE(ui::NSScreen::screens().empty());
    EXPECT_EQ(ui::NSScreen::screens().front().frame.width(), W);
    std::vector<std::string> modes = UIDemo::knownModes();
    for (const char* intro : {"cohintro-1", "cohintro-2", "cohintro-3", "cohintro-4"}) modes.push_back(intro);
    // The parts write their records under the home folder.
    ::setenv("HOME", home_.path().c_str(), 1);
    for (const auto& mode : modes) {
      SCOPED_TRACE(mode);
      // Each scene on a session of its own, as each runner has one, with the runner's real
      // pause, seamless mode, tools and window policies.
      pivla::RunnerSession& session = pivla::sessiontest::freshSession("demo");
      pivla::sessiontest::dropParts(session);
      auto request = pivla::readUIDemoRequest({{"HV_UI_DEMO", mode}, {"HV_NAME", "Windows 11"},
                                               {"HV_FRAME_PRESENTER", "cgimage"},
                                               {"KELTO_SENDKEYS_FILE", scratch / "sendkeys.json"}});
      ASSERT_TRUE(request);
      auto demo = pivla::startUIDemo(session, *request);
      ASSERT_TRUE(demo && demo->window) << mode;
      // The scene's steps, each at its time.
      for (double t = 0; t < 3; t += 0.25) {
        loop.advance(0.25);
        ui::NSApplication::shared().pump();
      }
      walkAll(mode);
      for (auto& w : ui::NSWindow::allWindows()) w->orderOut();
      session.seamlessIntro().reset();
      pivla::seamlessAutoStart(session).reset();
      pivla::sessiontest::dropParts(session);
      demo.reset();
      ui::NSApplication::shared().pump();
    }
    std::string list;
    for (const auto& line : walk_.walked) list += "  " + line + "\n";
    std::cout << "walked:\n" << list;
    EXPECT_TRUE(walk_.faults.empty()) << walk_.faults.size() << " faults:\n" << testkit::faultText(walk_.faults);
  }

  base::testing::ScratchDir home_{"kelto-runner-walk"};
  testkit::ShownWalk walk_;
};

using DesktopRunnerWalk = RunnerWalk<1440, 900>;
using LaptopRunnerWalk = RunnerWalk<1280, 800>;

TEST_F(DesktopRunnerWalk, TheWindowShowsAllItMeansToShowInEveryScene) { walkEverything(); }
TEST_F(LaptopRunnerWalk, TheWindowShowsAllItMeansToShowInEveryScene) { walkEverything(); }

}  // namespace pivla_walk

// Fontconfig keeps a few allocations of its own cache to the end of the process, and on a real
// display the toolkit's session-bus connection (accessibility) keeps a buffer of libdbus's; they
// are the system libraries', not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libdbus-1.so\n"; }
