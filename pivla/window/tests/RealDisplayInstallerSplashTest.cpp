// The runner started from an installer onto a blank disk, on a real X display: its window shows
// the boot splash from its first picture instead of a black window, and the splash leaves at the
// firmware's first picture, so the installer's first screen is seen.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/testing/CommandOutput.h"
#include "base/testing/ScratchDir.h"
#include "pivla/tests/RunnerConsole.h"
#include "platform/testkit/RealDisplay.h"
#include "platform/testkit/XvfbServer.h"

namespace pivla {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(WindowRealDisplayInstallerSplashTest, TheWindowShowsTheSplashUntilTheFirmwaresFirstPicture) {
  testkit::XvfbServer x;
  if (!x.start("deps/window.txt")) GTEST_SKIP() << "the X server cannot start here";
  base::testing::ScratchDir dir("installer-splash");
  fs::copy_file("/usr/share/AAVMF/AAVMF_VARS.fd", dir / "vars.fd");
  // An installer disc and an empty disk: nothing the firmware can boot, but it draws its logo.
  ASSERT_EQ(base::testing::commandOutput("truncate -s 2M '" + (dir / "setup.iso") + "' && truncate -s 1G '" +
                    (dir / "disk.raw") + "' && echo ok"),
            "ok\n");
  testing::RunnerConsole runner(
      {PIVLA_EXE, "uefi"},
      {{"DISPLAY", x.display}, {"QT_QPA_PLATFORM", "xcb"}, {"XAUTHORITY", "/dev/null"}, {"HV_WINDOW", "1"},
       {"HV_NET", "none"}, {"HV_MEM", "512"}, {"HV_VARS", dir / "vars.fd"}, {"HV_SHUTDOWN_TIMEOUT", "0"},
       {"HV_ISO", dir / "setup.iso"}, {"HV_DISK", dir / "disk.raw"}, {"HV_NAME", "Kurulum Testi"},
       {"HV_GUEST_OS", "windows"}, {"HV_FRAME_PRESENTER", std::nullopt}, {"HV_CONTROL", dir / "control"}},
      dir / "stderr.txt");
  const std::string xenv = "DISPLAY=" + x.display + " XAUTHORITY=/dev/null ";
  auto log = [&] { return testing::readText(dir / "stderr.txt"); };

  std::string id;
  for (int i = 0; i < 1200 && id.empty(); ++i) {
    id = base::testing::commandOutput(xenv + "xdotool search --onlyvisible --name 'Kurulum Testi' 2>/dev/null | head -1");
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    if (id.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(id.empty()) << "no window named after the VM\n" << log();

  // Screenshots of the window while the splash is still up (the log has not said it left): the
  // guest area below the toolbar is the splash's light picture, many colours over most of it,
  // neither the black of an empty window nor the firmware's logo on black.
  bool splashSeen = false;
  std::optional<testkit::Screenshot> shot;
  for (int i = 0; i < 600 && !splashSeen; ++i) {
    shot = testkit::windowScreenshot(x.display, uint32_t(std::stoul(id)));
    if (log().find("[splash] kalktı: ") != std::string::npos) break;
    if (shot && shot->width > 200 && shot->height > 300) {
      const testkit::ScreenRect guest{0, 120, shot->width, shot->height - 160};
      long bright = 0, all = 0;
      for (int y = guest.y; y < guest.y + guest.height; y += 4)
        for (int x2 = guest.x; x2 < guest.x + guest.width; x2 += 4, ++all) bright += shot->pixel(x2, y)[0] > 150;
      splashSeen = shot->colourCount(guest) > 20 && bright * 2 > all;
    }
    if (!splashSeen) std::this_thread::sleep_for(50ms);
  }
  if (shot) shot->writePNG((dir / "splash.png"));
  ASSERT_TRUE(splashSeen) << "the window was black before the firmware's first picture\n" << log();

  // The firmware's first picture takes it away at once, not a timeout.
  bool gone = false;
  for (int i = 0; i < 4200 && !gone; ++i) {
    gone = log().find("[splash] kalktı: ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(gone) << log();
  EXPECT_NE(log().find("[splash] kalktı: frames"), std::string::npos) << log();
}

}  // namespace
}  // namespace pivla
