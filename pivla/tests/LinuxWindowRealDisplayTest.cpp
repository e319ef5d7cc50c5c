// The "linux" mode in a window on a real X display: Debian's arm64 kernel drives the board's
// virtio GPU with its DRM driver, whose frame-buffer console shows in the window; xdotool types
// and clicks into the window as a person would; a guest program changes the display mode through
// the kernel's DRM interface and the window follows the new size.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/CommandOutput.h"
#include "base/testing/ScratchDir.h"
#include "pivla/tests/LinuxGuest.h"
#include "pivla/tests/RunnerConsole.h"
#include "platform/graphics/ImageIO.h"
#include "platform/testkit/RealDisplay.h"
#include "platform/testkit/XvfbServer.h"

namespace pivla {
namespace {

namespace fs = std::filesystem;
using Picture = std::shared_ptr<const graphics::CGImage>;

// Seconds for the guest to come up or answer: a busy 2-core machine, or the sanitizer build.
constexpr double kLinuxBoot = 420, kLinuxAnswer = 180;

// Polls `ready` every 100 ms for up to `seconds`.
bool eventually(double seconds, const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}


// The guest frame the window was given last, as the snapshot writer keeps it (nothing while it
// has not written one, or while it is renaming a new one into place).
Picture deviceFrame(const std::string& snapshot) {
  auto source = graphics::CGImageSource::createWithURL(snapshot);
  return source ? source->createImageAtIndex(0) : nullptr;
}

// Where the guest picture sits in the window's picture at one window pixel per guest pixel, and
// how many of its pixels differ there (beyond a small tolerance of the X server's colours).
struct Placement {
  uint32_t x = 0, y = 0;
  int64_t mismatches = INT64_MAX;
};

Placement place(const graphics::CGImage& frame, const testkit::Screenshot& shot) {
  auto mismatches = [&](uint32_t ox, uint32_t oy, int step) {
    int64_t bad = 0;
    for (int y = 0; y < frame.height(); y += step)
      for (int x = 0; x < frame.width(); x += step) {
        auto g = frame.pixel(x, y);
        auto s = shot.pixel(int(ox) + x, int(oy) + y);
        if (std::abs(int(g[2]) - s[0]) > 8 || std::abs(int(g[1]) - s[1]) > 8 || std::abs(int(g[0]) - s[2]) > 8) ++bad;
      }
    return bad;
  };
  Placement best;
  if (frame.width() > shot.width || frame.height() > shot.height) return best;
  // The menu bar and toolbar lie above the guest picture; the status bar below it.
  for (uint32_t oy = 0; oy + uint32_t(frame.height()) <= uint32_t(shot.height) && oy <= 160; ++oy)
    for (uint32_t ox = 0; ox + uint32_t(frame.width()) <= uint32_t(shot.width) && ox <= 8; ++ox)
      if (int64_t m = mismatches(ox, oy, 4); m < best.mismatches) best = {ox, oy, m};
  best.mismatches = mismatches(best.x, best.y, 1);
  return best;
}

// Pixels whose green channel is lit: text on the console's black background.
int64_t litPixels(const graphics::CGImage& frame) {
  int64_t lit = 0;
  for (int y = 0; y < frame.height(); ++y)
    for (int x = 0; x < frame.width(); ++x) lit += frame.pixel(x, y)[1] > 100;
  return lit;
}

class LinuxWindowRealDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!x_.start("deps/linux-window.txt")) GTEST_SKIP() << "the X server cannot start here";
    xenv_ = "DISPLAY=" + x_.display + " XAUTHORITY=/dev/null ";
    guest_ = linuxguest::guestFolder();
    initrd_ = dir_ / "initrd";
    // The GPU's DRM driver brings the frame-buffer console onto the window; a shell reads the
    // first virtual terminal (the virtio keyboard) and answers on the serial console.
    std::vector<std::string> files{std::string(GUEST_MODESET) + ":bin/kelto-modeset",
                                   guest_ + "/gpu-modules/order:lib/modules/gpu/order"};
    std::ifstream order(guest_ + "/gpu-modules/order");
    for (std::string m; order >> m;) files.push_back(guest_ + "/gpu-modules/" + m + ":lib/modules/gpu/" + m);
    linuxguest::makeInitramfs(guest_, initrd_,
                              "for m in $(cat /lib/modules/gpu/order); do insmod /lib/modules/gpu/$m; done\n"
                              "insmod /lib/modules/virtio_input.ko\n" +
                                  linuxguest::keyboardShellInit("/sys/bus/virtio/drivers/virtio_input/virtio*"),
                              files);
  }

  std::unique_ptr<testing::RunnerConsole> start() {
    return std::make_unique<testing::RunnerConsole>(
        std::vector<std::string>{PIVLA_EXE, "linux", guest_ + "/Image", initrd_},
        // The "starting" notice waits for a guest agent this guest does not have; it would lie
        // over the guest's picture for its first 25 seconds, so it goes after one.
        std::map<std::string, std::optional<std::string>>{
            {"DISPLAY", x_.display}, {"QT_QPA_PLATFORM", "xcb"}, {"XAUTHORITY", "/dev/null"},
            {"HV_WINDOW", "1"}, {"HV_NET", "none"}, {"HV_MEM", "512"}, {"HV_SNAPSHOT", snapshot_},
            {"HV_DISK", std::nullopt}, {"HV_GPU", std::nullopt}, {"HV_NAME", std::nullopt},
            {"HV_AGENT", std::nullopt}, {"HV_RESUME", std::nullopt}, {"HV_CONTROL", std::nullopt},
            {"HV_FRAME_PRESENTER", std::nullopt}, {"HV_STARTING_HUD", "0"}},
        dir_ / "stderr.txt");
  }

  std::string windowID() {
    std::string id;
    eventually(30, [&] {
      id = base::testing::commandLine(xenv_ + "xdotool search --name 'DAVoz Guest' 2>/dev/null | head -1");
      return !id.empty();
    });
    return id;
  }

  std::optional<testkit::Screenshot> windowPicture(const std::string& id) {
    auto shot = testkit::windowScreenshot(x_.display, uint32_t(std::stoul(id)));
    if (shot) shot->writePNG(dir_ / "window.png");
    return shot;
  }

  // Waits until the device's frame has the size, settles for the snapshot writer (it writes at
  // most every 2 s) and answers the frame with the window's picture once the window is as wide
  // and shows it. On a busy machine the window or the snapshot may be a frame behind the other
  // while the console still changes, so a pair that differs is taken again; the last pair and
  // where the frame lies in the picture are answered either way, for the caller to judge.
  std::optional<Placement> shownAt(const std::string& id, int width, int height, Picture& frame,
                                   std::optional<testkit::Screenshot>& shot) {
    if (!eventually(kLinuxAnswer, [&] {
          auto f = deviceFrame(snapshot_);
          return f && f->width() == width && f->height() == height;
        }))
      return std::nullopt;
    std::this_thread::sleep_for(std::chrono::seconds(4));
    std::optional<Placement> at;
    eventually(kLinuxAnswer, [&] {
      frame = deviceFrame(snapshot_);
      shot = windowPicture(id);
      at.reset();
      if (!frame || frame->width() != width || !shot || shot->width != width) return false;
      at = place(*frame, *shot);
      return at->mismatches < int64_t(frame->width()) * frame->height() / 100;
    });
    return at;
  }

  std::string stderrText() { return testing::readText(dir_ / "stderr.txt"); }

  testkit::XvfbServer x_;
  std::string xenv_;
  base::testing::ScratchDir dir_{"linux-window"};
  std::string guest_, initrd_;
  std::string snapshot_ = dir_ / "snapshot.png";
};

TEST_F(LinuxWindowRealDisplayTest, ConsoleShowsInTheWindowTypingReachesTheGuestAndAModeChangeResizesTheView) {
  auto runner = start();
  // The console's shell reads the serial console once its prompt is out.
  ASSERT_TRUE(runner->waitFor(linuxguest::kReady, kLinuxBoot)) << runner->output() << stderrText();
  ASSERT_TRUE(runner->waitFor("# ", kLinuxAnswer)) << runner->output();
  const std::string id = windowID();
  ASSERT_FALSE(id.empty()) << "no window named \"DAVoz Guest\"\n" << stderrText();

  // The console at the GPU's own mode: the window shows the device's frame, and it is text.
  Picture boot;
  std::optional<testkit::Screenshot> shot;
  std::optional<Placement> at = shownAt(id, 1280, 800, boot, shot);
  ASSERT_TRUE(at) << stderrText();
  EXPECT_LT(at->mismatches, int64_t(boot->width()) * boot->height() / 100)
      << "the window does not show the guest's frame (offset " << at->x << "," << at->y << ")";
  EXPECT_GT(litPixels(*boot), 2000) << "the console is blank";

  // The guest prints onto its console: the frame changes and the window follows it.
  runner->type("i=0; while [ $i -lt 40 ]; do echo kelto-konsol-satiri-$i; i=$((i+1)); done >/dev/tty1; echo yazildi-$((6*7))\n");
  ASSERT_TRUE(runner->waitFor("yazildi-42", kLinuxAnswer)) << runner->output();
  Picture printed;
  ASSERT_TRUE(eventually(kLinuxAnswer, [&] {
    printed = deviceFrame(snapshot_);
    if (!printed || printed->width() != boot->width() || printed->height() != boot->height()) return false;
    int64_t changed = 0;
    for (int y = 0; y < printed->height(); y += 2)
      for (int x = 0; x < printed->width(); x += 2) changed += printed->pixel(x, y) != boot->pixel(x, y);
    return changed > 2000;
  })) << "the console's frame did not change";
  at = shownAt(id, 1280, 800, printed, shot);
  ASSERT_TRUE(at);
  EXPECT_LT(at->mismatches, int64_t(printed->width()) * printed->height() / 100);

  // Keys typed into the window reach the shell on the first virtual terminal through the virtio
  // keyboard; it answers on the serial console.
  std::system((xenv_ + "xdotool windowfocus --sync " + id + " 2>/dev/null").c_str());
  ASSERT_EQ(std::system((xenv_ + "xdotool type --delay 60 'seq 41 43' && " + xenv_ + "xdotool key Return").c_str()), 0);
  EXPECT_TRUE(runner->waitFor("41\r\n42\r\n43", kLinuxAnswer)) << runner->output();

  // A click in the window reaches the guest's tablet: its device interrupts the guest (the
  // guest's interrupt count of the tablet's virtio device grows).
  runner->type("for i in /sys/class/input/input*; do grep -q Tablet $i/name && v=$(basename $(readlink -f $i/device)); "
               "done; irqs() { awk -v d=$v '$NF==d {print $2}' /proc/interrupts; }; n=$(irqs); echo tablet-$v-$n; "
               "j=0; while [ $j -lt 1200 ] && [ \"$(irqs)\" = \"$n\" ]; do sleep 0.1; j=$((j+1)); done; "
               "[ \"$(irqs)\" != \"$n\" ] && echo tablet-kesme-$((1+1))\n");
  ASSERT_TRUE(runner->waitFor("tablet-virtio", kLinuxAnswer)) << runner->output();
  bool evented = false;
  for (int i = 0; i < 30 && !evented; ++i) {
    std::system((xenv_ + "xdotool mousemove --window " + id + " " + std::to_string(300 + 10 * i) + " 400 click 1").c_str());
    evented = runner->waitFor("tablet-kesme-2", 3);
  }
  EXPECT_TRUE(evented) << runner->output();
  ASSERT_TRUE(runner->waitFor("# ", kLinuxAnswer)) << runner->output();

  // The guest sets another mode through DRM: the device's frames come at the new size and the
  // window's view follows them, showing the guest program's picture.
  runner->type("kelto-modeset 1024 768 c02060 &\n");
  ASSERT_TRUE(runner->waitFor("kelto-modeset: 1024x768", kLinuxAnswer)) << runner->output();
  Picture mode;
  at = shownAt(id, 1024, 768, mode, shot);
  ASSERT_TRUE(at) << "the window did not follow the new mode\n" << stderrText();
  EXPECT_LT(at->mismatches, int64_t(mode->width()) * mode->height() / 100);
  const auto centre = mode->pixel(512, 384);
  EXPECT_EQ((std::array<int, 3>{centre[2], centre[1], centre[0]}), (std::array<int, 3>{0xC0, 0x20, 0x60}));
  const auto viewCentre = shot->pixel(int(at->x) + 512, int(at->y) + 384);
  EXPECT_NEAR(viewCentre[0], 0xC0, 8);
  EXPECT_NEAR(viewCentre[2], 0x60, 8);

  // The program ends: the kernel gives the display back to its console at the old mode, and the
  // window grows back with it.
  runner->type("kill $!\n");
  ASSERT_TRUE(runner->waitFor("kelto-modeset: bitti", kLinuxAnswer)) << runner->output();
  Picture back;
  at = shownAt(id, 1280, 800, back, shot);
  ASSERT_TRUE(at) << stderrText();
  EXPECT_LT(at->mismatches, int64_t(back->width()) * back->height() / 100);
  EXPECT_GT(litPixels(*back), 2000);

  // SIGTERM ends a Linux run as it does without a window: the signal's own status.
  runner->signal(SIGTERM);
  EXPECT_EQ(runner->exitStatus(120), std::optional<int>(128 + SIGTERM)) << stderrText();
}

}  // namespace
}  // namespace pivla
