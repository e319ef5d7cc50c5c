// The paused overlay of the runner's window on a real X display with a window manager (the
// demonstration's "paused" scene): its title reads, and centred below it the play button shows
// as a light disc over the veil with the dark play symbol in it. The picture
// stays in the build folder as window-paused-overlay.png.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "pivla/window/tests/RealDisplaySupport.h"
#include "platform/testkit/RealDisplay.h"

namespace pivla_paused_overlay_display {

namespace realdisplay = pivla::realdisplay;
using realdisplay::brightness;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(WindowRealDisplayPausedOverlayTest, ThePlayButtonIsALightDiscWithTheSymbolOverTheVeil) {
  testkit::RealDisplay x;
  std::string why;
  ASSERT_TRUE(x.start(&why)) << why;
  const realdisplay::Demo demo = realdisplay::startDemo(x, "paused", "Kaplama Testi", "window-paused-overlay");
  auto window = demo.window;
  ASSERT_TRUE(window) << realdisplay::outputOf(demo.out);

  std::optional<testkit::Screenshot> shot;
  const auto title = realdisplay::waitForPausedTitle(x, "Kaplama Testi", demo, window, shot);
  ASSERT_TRUE(title) << "no \"Duraklatıldı\" on the screen";
  // Centred under the title (32 high), 22 points below it: the 96-point button.
  const int cx = title->first;
  const int cy = title->second + 16 + 22 + 48;
  const testkit::ScreenRect box{cx - 48, cy - 48, 96, 96};
  EXPECT_TRUE(shot->writePNG(fs::path(KELTO_BINARY_DIR) / "window-paused-overlay.png",
                             testkit::ScreenRect{cx - 160, title->second - 30, 320, 220}));

  // The play symbol: dark pixels, all near the middle of the button.
  int dark = 0, darkOutside = 0;
  for (int y = box.y; y < box.y + box.height; ++y)
    for (int x0 = box.x; x0 < box.x + box.width; ++x0) {
      if (brightness(*shot, x0, y) >= 110) continue;
      ++dark;
      if (std::abs(x0 - cx) > 32 || std::abs(y - cy) > 32) ++darkOutside;
    }
  EXPECT_GT(dark, 150) << "no play symbol on the button";
  EXPECT_LT(darkOutside, dark / 20) << "dark pixels away from the middle of the button";

  // The disc: inside its edge (radius 40, away from the symbol) lighter than the veil just
  // outside the circle at the box's corners.
  double ring = 0, corners = 0;
  int ringCount = 0;
  for (int a = 0; a < 360; a += 15) {
    const double r = a * M_PI / 180;
    ring += brightness(*shot, cx + int(std::lround(40 * std::cos(r))), cy + int(std::lround(40 * std::sin(r))));
    ++ringCount;
  }
  ring /= ringCount;
  for (auto [dx, dy] : {std::pair{-45, -45}, std::pair{45, -45}, std::pair{-45, 45}, std::pair{45, 45}})
    corners += brightness(*shot, cx + dx, cy + dy) / 4;
  EXPECT_GT(ring, corners + 8) << "the disc does not stand out from the veil (ring " << ring << ", corners " << corners
                               << ")";
}

}  // namespace pivla_paused_overlay_display
