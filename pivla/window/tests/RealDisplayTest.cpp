// The runner in window mode on a real X display: Xvfb, the published UEFI firmware, xdotool
// typing into the window as a person would, the window's picture from the server's screen, and
// the preview and snapshot files the window writes.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing/CommandOutput.h"
#include "base/testing/ScratchDir.h"
#include "platform/testkit/RealDisplay.h"
#include "pivla/tests/RunnerConsole.h"
#include "platform/graphics/ImageIO.h"
#include "platform/testkit/XvfbServer.h"

namespace pivla {
namespace {

namespace fs = std::filesystem;
constexpr double kBoot = 420;  // seconds to the shell: a busy 2-core machine, or the sanitizer build



TEST(WindowRealDisplayTest, FirmwareShowsInTheWindowAndTypingReachesItsShell) {
  testkit::XvfbServer x;
  if (!x.start("deps/window.txt")) GTEST_SKIP() << "the X server cannot start here";
  base::testing::ScratchDir dir("window-real");
  fs::copy_file("/usr/share/AAVMF/AAVMF_VARS.fd", dir / "vars.fd");
  const std::string preview = dir / "preview.png", snapshot = dir / "snapshot.png";
  testing::RunnerConsole runner(
      {PIVLA_EXE, "uefi"},
      {{"DISPLAY", x.display}, {"QT_QPA_PLATFORM", "xcb"}, {"XAUTHORITY", "/dev/null"}, {"HV_WINDOW", "1"},
       {"HV_NET", "none"}, {"HV_MEM", "1024"}, {"HV_VARS", dir / "vars.fd"}, {"HV_PREVIEW", preview},
       {"HV_SNAPSHOT", snapshot}, {"HV_SHUTDOWN_TIMEOUT", "2"}, {"HV_ISO", std::nullopt},
       {"HV_DISK", std::nullopt}, {"HV_NAME", "Pencere Testi"}, {"HV_FRAME_PRESENTER", std::nullopt},
       {"HV_CONTROL", dir / "control"}},
      dir / "stderr.txt");
  const std::string xenv = "DISPLAY=" + x.display + " XAUTHORITY=/dev/null ";
  ASSERT_TRUE(runner.waitFor("Shell>", kBoot)) << runner.output() << testing::readText(dir / "stderr.txt");

  // The window carries the VM's name.
  std::string id;
  for (int i = 0; i < 100 && id.empty(); ++i) {
    id = base::testing::commandOutput(xenv + "xdotool search --name 'Pencere Testi' 2>/dev/null | head -1");
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    if (id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(id.empty()) << "no window named after the VM";

  // The boot splash covers the firmware's black text screen and holds the preview back; a key
  // takes it away (unless the firmware's text already did), then the preview follows the screen.
  std::system((xenv + "xdotool windowfocus --sync " + id + " 2>/dev/null").c_str());
  ASSERT_EQ(std::system((xenv + "xdotool key Escape").c_str()), 0);
  bool splashGone = false;
  for (int i = 0; i < 300 && !splashGone; ++i) {
    splashGone = testing::readText(dir / "stderr.txt").find("[splash] kalktı: ") != std::string::npos;
    if (!splashGone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(splashGone) << testing::readText(dir / "stderr.txt");

  // The screen settles (the firmware's countdown is over); the snapshot writer has caught up.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  struct stat before;
  ASSERT_EQ(::stat(preview.c_str(), &before), 0) << "no preview written";
  auto shot = testkit::windowScreenshot(x.display, uint32_t(std::stoul(id)));
  ASSERT_TRUE(shot) << "the window is not on the screen";
  EXPECT_TRUE(shot->writePNG(dir / "window.png"));
  auto source = graphics::CGImageSource::createWithURL(snapshot);
  ASSERT_TRUE(source) << "no snapshot written";
  auto frame = source->createImageAtIndex(0);
  ASSERT_TRUE(frame);
  ASSERT_LE(frame->width(), shot->width);
  ASSERT_LE(frame->height(), shot->height);

  // The guest picture sits below the menu bar at one window pixel per guest pixel: find where,
  // then compare every pixel. The shell's blinking cursor may differ.
  auto mismatches = [&](uint32_t ox, uint32_t oy, int step) {
    int64_t bad = 0;
    for (int y = 0; y < frame->height(); y += step)
      for (int x = 0; x < frame->width(); x += step) {
        auto g = frame->pixel(x, y);
        auto s = shot->pixel(int(ox) + x, int(oy) + y);
        if (std::abs(int(g[2]) - s[0]) > 8 || std::abs(int(g[1]) - s[1]) > 8 || std::abs(int(g[0]) - s[2]) > 8) ++bad;
      }
    return bad;
  };
  uint32_t bestX = 0, bestY = 0;
  int64_t best = INT64_MAX;
  for (uint32_t oy = 0; oy + uint32_t(frame->height()) <= uint32_t(shot->height) && oy <= 160; ++oy)
    for (uint32_t ox = 0; ox + uint32_t(frame->width()) <= uint32_t(shot->width) && ox <= 8; ++ox)
      if (int64_t m = mismatches(ox, oy, 4); m < best) {
        best = m;
        bestX = ox;
        bestY = oy;
      }
  const int64_t total = int64_t(frame->width()) * frame->height();
  const int64_t bad = mismatches(bestX, bestY, 1);
  EXPECT_LT(bad, total / 100) << "the window does not show the guest frame (offset " << bestX << "," << bestY << ")";
  // The shell's banner is there, not a blank screen.
  int64_t lit = 0;
  for (int y = 0; y < frame->height(); ++y)
    for (int x = 0; x < frame->width(); ++x) lit += frame->pixel(x, y)[1] > 100;
  EXPECT_GT(lit, 500);

  // The control pipe's screenshot is the picture the window shows.
  const std::string piped = dir / "pipe.png";
  ASSERT_EQ(std::system(("printf 'screenshot %s\\n' '" + piped + "' > '" + (dir / "control") + "'").c_str()), 0);
  for (int i = 0; i < 600 && !fs::exists(piped) && !fs::exists(piped + ".error"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(fs::exists(piped)) << testing::readText(piped + ".error");
  EXPECT_EQ(std::system(("pngcheck -q '" + piped + "' >/dev/null").c_str()), 0);
  auto pipedImage = graphics::CGImageSource::createWithURL(piped)->createImageAtIndex(0);
  ASSERT_TRUE(pipedImage);
  EXPECT_EQ(pipedImage->width(), frame->width());
  EXPECT_EQ(pipedImage->height(), frame->height());

  // Typing reaches the firmware through the USB keyboard; the shell echoes and runs it.
  std::system((xenv + "xdotool windowfocus --sync " + id + " 2>/dev/null").c_str());
  ASSERT_EQ(std::system((xenv + "xdotool type --delay 60 'echo kelto42' && " + xenv + "xdotool key Return").c_str()),
            0);
  EXPECT_TRUE(runner.waitFor("kelto42\r\n", 90)) << runner.output();
  EXPECT_TRUE(runner.waitFor("Shell>", 90)) << runner.output();

  // The preview follows the new screen; a new file replaced the old one by rename.
  bool replaced = false;
  for (int i = 0; i < 600 && !replaced; ++i) {  // the writer runs every 2 s; slower on a busy machine
    struct stat now;
    replaced = ::stat(preview.c_str(), &now) == 0 && now.st_ino != before.st_ino;
    if (!replaced) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(replaced);
  EXPECT_EQ(std::system(("pngcheck -q '" + preview + "' >/dev/null").c_str()), 0);

  // SIGTERM ends the run through the exit path (the shell ignores the power button).
  runner.signal(SIGTERM);
  EXPECT_EQ(runner.exitStatus(120), std::optional<int>(0)) << testing::readText(dir / "stderr.txt");
  // Once the runner has gone, no half-written file is left: while it runs, the next preview may
  // be in the middle of being written.
  for (auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace pivla
