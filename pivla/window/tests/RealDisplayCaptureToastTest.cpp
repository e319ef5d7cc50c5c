// The capture toast of the runner's window on a real X display with a window manager (the
// demonstration keeps the capture hint up): a light capsule near the top of the guest view,
// centred and 30 points high, whose text reads, with its two key caps at its end.
// The picture stays in the build folder as window-capture-toast.png.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "pivla/window/tests/RealDisplaySupport.h"
#include "platform/testkit/RealDisplay.h"

namespace pivla_capture_toast_display {

namespace realdisplay = pivla::realdisplay;
using realdisplay::brightness;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(WindowRealDisplayCaptureToastTest, TheHintLiesOnItsCapsuleWithItsKeyCaps) {
  testkit::RealDisplay x;
  std::string why;
  ASSERT_TRUE(x.start(&why)) << why;
  const realdisplay::Demo demo = realdisplay::startDemo(x, "toolbar", "Ipucu Testi", "window-capture-toast");
  const fs::path& dir = demo.dir;
  auto window = demo.window;
  ASSERT_TRUE(window) << realdisplay::outputOf(demo.out);

  // The hint near the top of the guest view, below the menu bar and the toolbar: its light
  // capsule is the bright area over the dark demonstration desktop; tesseract reads it there.
  std::optional<testkit::ScreenRect> capsule;
  std::optional<testkit::Screenshot> shot;
  std::string text;
  testkit::waitUntil(
      [&] {
        window = x.waitForWindow("Ipucu Testi", 30s);
        shot = x.screenshot();
        if (!window || !shot) return false;
        const testkit::ScreenRect top = shot->clip({window->x + window->width / 4, window->y + 70, window->width / 2, 90});
        int minX = top.x + top.width, maxX = -1, minY = top.y + top.height, maxY = -1;
        for (int y = top.y; y < top.y + top.height; ++y)
          for (int x0 = top.x; x0 < top.x + top.width; ++x0)
            if (brightness(*shot, x0, y) > 200) {
              minX = std::min(minX, x0), maxX = std::max(maxX, x0);
              minY = std::min(minY, y), maxY = std::max(maxY, y);
            }
        if (maxX - minX < 60 || maxY - minY < 20) return false;
        const testkit::ScreenRect seen{minX, minY, maxX - minX + 1, maxY - minY + 1};
        // The toast fades in and the window may still be settling: measure only a capsule that
        // stood still between two looks.
        const bool settled = capsule && capsule->x == seen.x && capsule->y == seen.y &&
                             capsule->width == seen.width && capsule->height == seen.height;
        capsule = seen;
        // Sliding or growing into place it is off the middle; a toast that never gets there
        // fails below once the wait is over.
        const bool centred = std::abs(capsule->x + capsule->width / 2.0 - (window->x + window->width / 2.0)) <= 4;
        if (!settled || !centred) return false;
        text = x.readText(*shot, *capsule, dir / "hint.png");
        return text.find("akmak") != std::string::npos;  // "ı" reads either way
      },
      120s);
  ASSERT_TRUE(capsule) << "no light capsule near the top of the guest view";
  ASSERT_NE(text.find("akmak"), std::string::npos) << "tesseract read: " << text;
  EXPECT_TRUE(shot->writePNG(fs::path(KELTO_BINARY_DIR) / "window-capture-toast.png", *capsule));
  // The toast is 30 points high, centred in the view.
  EXPECT_NEAR(capsule->height, 30, 3);
  EXPECT_NEAR(capsule->x + capsule->width / 2.0, window->x + window->width / 2.0, 4);

  // The key caps at the capsule's trailing end: their dark marks (⌃ and ⌥) where a capsule
  // without caps is plain light material.
  const int capsTop = capsule->y + 5, capsLeft = capsule->x + capsule->width - 6 - 47;
  int marks = 0;
  for (int y = capsTop; y < capsTop + 20; ++y)
    for (int x0 = capsLeft; x0 < capsLeft + 47; ++x0) marks += brightness(*shot, x0, y) < 120 ? 1 : 0;
  EXPECT_GT(marks, 8) << "no key caps at the end of the toast";
}

}  // namespace pivla_capture_toast_display
