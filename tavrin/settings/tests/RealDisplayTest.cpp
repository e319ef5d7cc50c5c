// The Tavrin windows on a real X display: Xvfb with a window manager, the windows in a process
// of their own, a picture from the server's screen of every assistant page, the snapshot
// manager and the settings pages (kept in the build folder as test artefacts), and xdotool
// completing the assistant with real clicks and keys.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "core/library/tests/LibraryTestSupport.h"
#include "platform/proc/Process.h"
#include "platform/testkit/RealDisplay.h"
#include "platform/testkit/TalkingChild.h"

namespace {

namespace fs = std::filesystem;

using Started = testkit::TalkingChild;

int run(const std::vector<std::string>& argv, const proc::Environment& env) {
  proc::Spec spec;
  spec.executable = "/usr/bin/" + argv[0];
  spec.arguments.assign(argv.begin() + 1, argv.end());
  spec.environment = env;
  spec.output = proc::Stream::nullDevice();
  return proc::runAndWait(spec).termination.code();
}


TEST(TavrinRealDisplayTest, ScreenshotsOfEveryWindowAndXdotoolCompletesTheAssistant) {
  testkit::RealDisplay screen;
  std::string why;
  ASSERT_TRUE(screen.start(&why)) << why;
  const std::string dpy = screen.display();

  base::testing::ScratchDir scratch("tavrin-display");
  auto volume = kelto::librarytest::LoopVolume::make("xfs", why);
  if (!volume) std::cerr << "snapshots shown without clones: " << why << "\n";
  auto env = proc::currentEnvironment();
  env["DISPLAY"] = dpy;
  env["QT_QPA_PLATFORM"] = "xcb";
  env["XAUTHORITY"] = "/dev/null";
  Started demo;
  {
    proc::Spec spec;
    spec.executable = TAVRIN_WINDOWS_DEMO;
    spec.arguments = {scratch.path()};
    if (volume) spec.arguments.push_back(volume->path());
    spec.environment = env;
    spec.input = proc::Stream::pipe();
    spec.output = proc::Stream::pipe();
    spec.error = proc::Stream::nullDevice();
    demo.child = proc::Child::spawn(spec);
  }
  std::vector<std::string> scenes;
  std::optional<std::string> walk;
  while (auto line = demo.readLine(std::chrono::seconds(60))) {
    if (line->rfind("scene ", 0) == 0) {
      std::string name = line->substr(6);
      // The scene's window is drawn on the screen (the bare screen is one colour); drawing may
      // follow the scene's line by a while.
      std::optional<testkit::Screenshot> shot;
      testkit::waitUntil(
          [&] {
            shot = screen.screenshot();
            return shot && shot->colourCount({0, 0, shot->width, shot->height}) > 8;
          },
          std::chrono::seconds(30));
      ASSERT_TRUE(shot) << "no picture of " << dpy;
      EXPECT_GT(shot->colourCount({0, 0, shot->width, shot->height}), 8u) << name;
      EXPECT_TRUE(shot->writePNG(std::string(KELTO_BINARY_DIR) + "/tavrin-" + name + ".png")) << name;
      scenes.push_back(name);
      demo.say("next");
    } else if (line->rfind("walk ", 0) == 0) {
      walk = *line;
      break;
    }
  }
  EXPECT_EQ(scenes, (std::vector<std::string>{"assistant-0", "assistant-1", "assistant-2", "assistant-3",
                                              "assistant-4", "snapshots", "settings-genel", "settings-donanim",
                                              "settings-paylasim", "settings-baslangic", "settings-kesintisiz",
                                              "settings-yedekleme", "preferences", "sendkeys", "sendkeys-combo"}));
  ASSERT_TRUE(walk) << "the assistant was not left to the test";
  std::istringstream in(*walk);
  std::string word, tile, title;
  int x = 0, y = 0;
  in >> word >> tile >> x >> y >> std::ws;
  std::getline(in, title);
  ASSERT_FALSE(title.empty()) << *walk;
  auto placed = screen.waitForWindow(title, std::chrono::seconds(60));
  ASSERT_TRUE(placed) << "no window \"" << title << "\"";
  x += placed->x;
  y += placed->y;
  auto xdo = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    EXPECT_EQ(run(args, env), 0);
  };
  // A click on the blank-disk tile, then Return through the steps and "Oluştur".
  xdo({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    xdo({"key", "Return"});
  }
  auto created = demo.readLine(std::chrono::seconds(30));
  ASSERT_TRUE(created);
  // The blank source (kind 2) under its proposed name.
  EXPECT_EQ(*created, "created Sanal Makine 2");
}

}  // namespace
