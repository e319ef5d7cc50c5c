// The boot splash of the runner's window on a real X display with a window manager (the
// demonstration's "bootsplash" scene): the VM's name and the status line sit centred across the
// guest view, and under them the spinner draws round, leaving the corners of its square empty.
// The picture stays in the build folder as window-boot-splash.png.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "pivla/window/tests/RealDisplaySupport.h"
#include "platform/testkit/RealDisplay.h"

namespace pivla_boot_splash_display {

namespace realdisplay = pivla::realdisplay;
using realdisplay::brightness;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(WindowRealDisplayBootSplashTest, NameAndStatusAreCentredAndTheSpinnerIsRound) {
  testkit::RealDisplay x;
  std::string why;
  ASSERT_TRUE(x.start(&why)) << why;
  const realdisplay::Demo demo = realdisplay::startDemo(x, "bootsplash", "Açılışdeneme", "window-boot-splash");
  auto window = demo.window;
  ASSERT_TRUE(window) << realdisplay::outputOf(demo.out);

  std::optional<testkit::Screenshot> shot;
  std::optional<std::pair<int, int>> name, status;
  testkit::waitUntil(
      [&] {
        window = x.waitForWindow("Açılışdeneme", 30s);
        shot = x.screenshot();
        if (!window || !shot) return false;
        // Below the title and tool bars: the guest view's middle band.
        const testkit::ScreenRect band{window->x, window->y + window->height / 4, window->width, window->height / 2};
        name = x.findText(*shot, band, "Açılışdeneme", demo.dir / "name.png");
        status = x.findText(*shot, band, "tılıyor", demo.dir / "status.png");
        return name && status;
      },
      120s);
  ASSERT_TRUE(shot);
  EXPECT_TRUE(shot->writePNG(fs::path(KELTO_BINARY_DIR) / "window-boot-splash.png", *window));
  ASSERT_TRUE(name) << "the name does not read";
  ASSERT_TRUE(status) << "the status line does not read";
  // Centred: the words' middles lie on the window's middle (the status line is one or two words,
  // the name one).
  const int mid = window->x + window->width / 2;
  EXPECT_LT(std::abs(name->first - mid), 12) << "name at " << name->first << ", middle " << mid;
  EXPECT_LT(std::abs(status->first - mid), window->width / 8) << "status at " << status->first << ", middle " << mid;
  EXPECT_GT(status->second, name->second);

  // The spinner: 16 points square, 24 below the 18-point status line, centred. Its ring has
  // pixels darker than the pale background, its square's corners none.
  const int cx = mid, cy = status->second + 9 + 24 + 8;
  const double ground = brightness(*shot, cx - 40, cy);
  int ring = 0;
  for (int a = 0; a < 360; a += 10) {
    const double r = a * M_PI / 180;
    for (double radius : {4.0, 5.0, 6.0, 7.0})
      if (brightness(*shot, cx + int(std::lround(radius * std::cos(r))), cy + int(std::lround(radius * std::sin(r)))) <
          ground - 40)
        ++ring;
  }
  EXPECT_GT(ring, 20) << "no spinner under the status line";
  int corners = 0;
  for (auto [dx, dy] : {std::pair{-7, -7}, std::pair{7, -7}, std::pair{-7, 7}, std::pair{7, 7}})
    for (int ex = 0; ex < 2; ++ex)
      for (int ey = 0; ey < 2; ++ey)
        if (std::abs(brightness(*shot, cx + dx + (dx > 0 ? ex : -ex), cy + dy + (dy > 0 ? ey : -ey)) - ground) > 25)
          ++corners;
  EXPECT_LE(corners, 2) << "the spinner fills its square's corners";
}

}  // namespace pivla_boot_splash_display
